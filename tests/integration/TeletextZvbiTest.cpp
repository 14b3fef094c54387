// Teletext out, judged by libzvbi: the packets extract writes to
// teletext.ts decode to the same pages and the same text as the source's
// teletext packets, and the subtitles of a broadcast decode to what TSDuck
// decoded from the same capture.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/CliRunner.h"
#include "tests/support/TestEnv.h"
#include "tools/tsbuilder/TsBuilder.h"

#ifdef BRISKLET_HAVE_ZVBI
#include <libzvbi.h>
#endif

using cli_test::Brisklet;
using cli_test::Quote;
using json = nlohmann::json;

namespace {

struct Page {
  int number = 0;  // as dialled: 0x888 is page 888
  int subpage = 0;
  std::string text;  // rows 1 to 24, trailing blanks cut, empty rows left out
  bool operator==(const Page& o) const { return number == o.number && subpage == o.subpage && text == o.text; }
};

std::ostream& operator<<(std::ostream& out, const Page& p) {
  return out << std::hex << p.number << "/" << p.subpage << std::dec << " \"" << p.text << "\"";
}

// The PES stream of one PID: the payloads of its packets from the first
// that starts a PES.
std::string PesStream(const std::string& ts, uint16_t pid) {
  std::string pes;
  bool started = false;
  for (size_t p = 0; p + 188 <= ts.size(); p += 188) {
    const auto* k = reinterpret_cast<const uint8_t*>(ts.data() + p);
    if (k[0] != 0x47 || ((k[1] & 0x1F) << 8 | k[2]) != pid || !(k[3] & 0x10)) continue;
    if (k[1] & 0x40) started = true;
    if (!started) continue;
    size_t offset = 4;
    if (k[3] & 0x20) offset += 1 + k[4];
    if (offset < 188) pes.append(ts, p + offset, 188 - offset);
  }
  return pes;
}

#ifdef BRISKLET_HAVE_ZVBI
// Every page libzvbi completes from the teletext PES of `pid`, in the
// order it completes them.
class ZvbiPages {
 public:
  std::vector<Page> Decode(const std::string& ts, uint16_t pid) {
    m_decoder = vbi_decoder_new();
    vbi_event_handler_register(m_decoder, VBI_EVENT_TTX_PAGE, &ZvbiPages::OnEvent, this);
    vbi_dvb_demux* demux = vbi_dvb_pes_demux_new(&ZvbiPages::OnSliced, this);
    const std::string pes = PesStream(ts, pid);
    vbi_dvb_demux_feed(demux, reinterpret_cast<const uint8_t*>(pes.data()), static_cast<unsigned>(pes.size()));
    vbi_dvb_demux_delete(demux);
    vbi_decoder_delete(m_decoder);
    return m_pages;
  }

 private:
  static vbi_bool OnSliced(vbi_dvb_demux*, void* self, const vbi_sliced* sliced, unsigned lines, int64_t) {
    auto* me = static_cast<ZvbiPages*>(self);
    // A clock of its own: PES without a PTS are as good as any.
    me->m_time += 0.04;
    vbi_decode(me->m_decoder, const_cast<vbi_sliced*>(sliced), static_cast<int>(lines), me->m_time);
    return TRUE;
  }

  static void OnEvent(vbi_event* event, void* self) {
    auto* me = static_cast<ZvbiPages*>(self);
    vbi_page page;
    if (!vbi_fetch_vt_page(me->m_decoder, &page, event->ev.ttx_page.pgno, event->ev.ttx_page.subno,
                           VBI_WST_LEVEL_1p5, 25, FALSE))
      return;
    std::string text;
    for (int row = 1; row < page.rows; ++row) {
      char line[256] = {};
      const int n = vbi_print_page_region(&page, line, sizeof(line), "UTF-8", TRUE, FALSE, 0, row, page.columns, 1);
      std::string s(line, n > 0 ? static_cast<size_t>(n) : 0);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
      const size_t first = s.find_first_not_of(' ');
      if (first == std::string::npos) continue;
      if (!text.empty()) text += '\n';
      text += s.substr(first);
    }
    me->m_pages.push_back({page.pgno, page.subno, text});
    vbi_unref_page(&page);
  }

  vbi_decoder* m_decoder = nullptr;
  double m_time = 0;
  std::vector<Page> m_pages;
};
#endif

std::vector<Page> Decode(const std::string& ts, uint16_t pid) {
#ifdef BRISKLET_HAVE_ZVBI
  return ZvbiPages().Decode(ts, pid);
#else
  (void)ts, (void)pid;
  return {};
#endif
}

// The subtitles of a SubRip file, in order.
std::vector<std::string> SrtTexts(const std::string& srt) {
  std::vector<std::string> texts;
  std::string text;
  int line = 0;  // within the cue: 0 number, 1 times, 2.. text
  std::istringstream in(srt);
  for (std::string s; std::getline(in, s);) {
    if (!s.empty() && s.back() == '\r') s.pop_back();
    if (s.empty()) {
      if (!text.empty()) texts.push_back(text);
      text.clear();
      line = 0;
      continue;
    }
    if (line++ < 2) continue;
    text += (text.empty() ? "" : "\n") + s;
  }
  if (!text.empty()) texts.push_back(text);
  return texts;
}

// A capture of teletext alone made into a program the filter plays: a PCR
// on `pcrPid` every fifth packet (0.1 s apart, the first before any
// teletext), and, for a capture without tables, a PAT and `pmt` every 200
// packets. As in test-012's own PMT, the program names a video stream on
// the PCR PID, of which only the PCRs come.
std::string WithPcr(const std::string& capture, uint16_t pcrPid, const tsbuilder::PmtSpec* pmt) {
  tsbuilder::TsBuilder ts;
  uint64_t pcr = 900000;
  for (size_t p = 0, i = 0; p + 188 <= capture.size(); p += 188, ++i) {
    if (pmt && i % 200 == 0) ts.Pat({{pmt->programNumber, 0x100}}).Pmt(0x100, *pmt);
    if (i % 5 == 0) ts.Pcr(pcrPid, pcr += 9000);
    ts.Raw(tsbuilder::Bytes(capture.begin() + static_cast<std::ptrdiff_t>(p),
                            capture.begin() + static_cast<std::ptrdiff_t>(p + 188)));
  }
  return ts.Str();
}

}  // namespace

// Real broadcast teletext: ARTE's (test-012: its teletext PID and tables
// only, with the subtitles TSDuck decoded) and ARD's (a capture of the
// teletext PID alone, wrapped in a program). Neither has a picture, and
// the filter forwards the teletext all the same. libzvbi decodes from what
// extract forwards every page, in the same order and with the same text,
// that it decodes from the source; ARTE's subtitle page decodes to
// TSDuck's subtitles.
TEST(TeletextZvbi, ForwardedPacketsDecodeToTheSourcesPagesAndSubtitles) {
#ifndef BRISKLET_HAVE_ZVBI
  GTEST_SKIP() << "libzvbi is the judge";
#endif
  if (testing_support::CorpusDir().empty()) GTEST_SKIP() << "no corpus beside the repository";
  testing_support::IsolatedEnvironment env;
  const tsbuilder::PmtSpec ard = {
      .programNumber = 1,
      .pcrPid = 0x101,
      .streams = {{0x02, 0x101},
                  {0x06, 0x13F0, {tsbuilder::Teletext({{.language = "deu", .type = 1, .magazine = 1, .page = 0x00}})}}}};
  struct Case {
    const char* file;
    uint16_t pid, pcrPid;
    const tsbuilder::PmtSpec* pmt;  // for a capture without tables
    const char* reference;          // SubRip of the subtitle page
    int subtitlePage;
    size_t pages;  // at least, from the source
  } cases[] = {
      {"tsduck-test/test-012.ts", 0x42C, 0x424, nullptr, "tsduck-test/reference/test-012.srt", 0x889, 300},
      {"SubtitleEdit/sample_TS_with_teletext.ts", 0x13F0, 0x101, &ard, nullptr, 0, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto capture = testing_support::CorpusDir() / c.file;
    if (!std::filesystem::exists(capture)) continue;
    const auto source = env.dir() / "source.ts";
    const std::string bytes = WithPcr(testing_support::ReadFile(capture), c.pcrPid, c.pmt);
    testing_support::WriteFile(source, bytes);
    const auto out = env.dir() / "out";
    std::filesystem::remove_all(out);
    const auto run = Brisklet("extract " + Quote(source) + " --out " + Quote(out), env.dir().path());
    ASSERT_TRUE(std::filesystem::exists(out / "teletext.json")) << run.out << run.err;
    const json info = json::parse(testing_support::ReadFile(out / "teletext.json"));
    EXPECT_EQ(info["pid"], c.pid);

    const std::vector<Page> want = Decode(bytes, c.pid);
    const std::vector<Page> got = Decode(testing_support::ReadFile(out / "teletext.ts"), c.pid);
    ASSERT_GE(want.size(), c.pages);
    EXPECT_EQ(got.size(), want.size());
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) EXPECT_EQ(got[i], want[i]) << i;

    if (c.reference == nullptr) continue;
    std::vector<std::string> subtitles;
    for (const Page& p : got)
      if (p.number == c.subtitlePage && !p.text.empty()) subtitles.push_back(p.text);
    EXPECT_EQ(subtitles, SrtTexts(testing_support::ReadFile(testing_support::CorpusDir() / c.reference)));
  }
}
