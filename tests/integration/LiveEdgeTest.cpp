// The live edge of a timeshift buffer that the project's writer fills in
// real time: a first seek to its end really moves the reading there (Load
// leaves it at the start of the buffer), so that nothing stale and late is
// delivered after it.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/integration/CliRunner.h"
#include "tools/tswriter/TsBufferWriter.h"

namespace fs = std::filesystem;
using cli_test::Brisklet;
using cli_test::CliResult;
using cli_test::Quote;

TEST(LiveEdge, FirstSeekToTheEndOfALiveBufferSeeksAndDeliversNothingLate) {
  if (!cli_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  for (const char* seek : {"0:end", "2:end"}) {
    SCOPED_TRACE(seek);
    testing_support::IsolatedEnvironment env;
    const fs::path stream = env.dir() / "a.ts";
    ASSERT_TRUE(cli_test::Shell("ffmpeg -v error -y -bitexact -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                                "sine=frequency=440:sample_rate=48000 -t 30 -c:v mpeg2video -g 12 -c:a mp2 -f mpegts " +
                                Quote(stream)));
    tswriter::TsBufferWriterOptions options;
    options.index = env.dir() / "tv" / "live.ts.tsbuffer";
    fs::create_directories(options.index.parent_path());
    options.sources = {stream};
    options.fileCount = 50;
    tswriter::TsBufferWriter writer(options);
    std::string error;
    ASSERT_TRUE(writer.Start(&error)) << error;
    // Ten seconds of the stream at once, then on in real time.
    writer.WriteBytes(fs::file_size(stream) / 3);
    std::thread writing([&] { writer.Run(); });
    const CliResult r = Brisklet("play " + Quote(options.index) + " --seconds 6 --seek " + seek, env.dir().path());
    writer.RequestStop();
    writing.join();
    ASSERT_EQ(r.status, 0) << r.err;
    const auto log = env.LogLines();
    const long seekLine = cli_test::FindLogLine(log, "Zap to File Seek");
    ASSERT_GE(seekLine, 0);
    EXPECT_NE(log[static_cast<size_t>(seekLine)].find("Seek : 1"), std::string::npos)
        << "the seek to the end was skipped: " << log[static_cast<size_t>(seekLine)];
    const auto summary = nlohmann::json::parse(r.out);
    for (const char* pin : {"audio", "video"}) {
      EXPECT_GT(summary["pins"][pin]["delivered"], 0) << pin;
      EXPECT_LT(summary["pins"][pin]["max_late_ms"].get<double>(), 100.0) << pin << ": " << summary["pins"][pin];
    }
    // Played from the end of what the buffer held then.
    EXPECT_GT(summary["position_ms"].get<double>(), 10000.0) << summary["position_ms"];
    writer.Stop(true);
  }
}
