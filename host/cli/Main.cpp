// brisklet: the command-line program over the graph host. It loads the
// filter's module as a COM host would and creates the filter through the
// module's class factory.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "base/Log.h"
#include "filter/ControlInterfaces.h"
#include "host/FilterModule.h"
#include "host/cli/Commands.h"
#include "platform/dshow/setup.h"
#include "platform/win32/strings.h"

#ifndef BRISKLET_VERSION
// A fallback for builds that define no version; it is guarded so that a value given to the
// compiler wins, and it is a string literal because main appends it to text and passes it to %s.
#define BRISKLET_VERSION "0.0.0"
#endif

namespace {

// Formats a result code as eight hex digits with leading zeros, so E_FAIL reads 0x80004005. The
// cast is there because %X takes an unsigned value while failure codes are negative as HRESULT.
// "0x", eight digits and the terminator need 11 of the 16 bytes.
std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
  return text;
}

using cli::Fail;

// Exit status of bad usage (a job not done is 1).
constexpr int kUsageError = 2;

// Numbers checked with a message that names the rule, not CLI11's range
// with the largest double in it.
CLI::Validator NonNegative() {
  // The validator follows CLI11's convention: an empty string accepts the value and any other
  // string is the error message. It only inspects the text; CLI11 converts it to the option's
  // variable separately.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // std::stod throws for text with no number in it ("abc") and for one outside a double's
        // range ("1e999"). Both exceptions derive from std::exception and end in the same message.
        try {
          size_t used = 0;
          const double value = std::stod(text, &used);
          // stod stops at the first character it cannot use: for "5s" it returns 5 with used = 1
          // while the size is 2, so trailing text is refused instead of dropped.
          if (used != text.size()) return "\"" + text + "\" is not a number";
          return value < 0 ? "must not be negative, not " + text : "";
        } catch (const std::exception&) {
          return "\"" + text + "\" is not a number";
        }
      },
      "NUMBER >= 0");
}

// A service id: the program_number of a program in the PAT.
CLI::Validator ServiceId() {
  // The same scheme as NonNegative, but with whole numbers: "2.5" stops at the point and is
  // refused as no service id, while 0 and 65536 parse and then fail the range check with the other
  // message.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        try {
          size_t used = 0;
          // Base 0 lets the prefix choose the base, so this check reads "0x1F" as 31.
          const long value = std::stol(text, &used, 0);
          if (used != text.size()) return "\"" + text + "\" is not a service id";
          return value >= 1 && value <= 0xFFFF ? "" : "a service id is 1 to 65535, not " + text;
        } catch (const std::exception&) {
          return "\"" + text + "\" is not a service id";
        }
      },
      "SERVICE_ID");
}

// --program on a command that opens a source.
void AddProgramOption(CLI::App* command, int& program) {
  // The option keeps a reference to program, so the caller's variable must live until parsing is
  // over. Without --program the variable keeps the value it had, which is how a command learns
  // that no program was chosen.
  command->add_option("--program", program, "Play the program with this service id (default: the first with video, "
                      "else the first with audio)")
      ->check(ServiceId());
}

CLI::Validator Positive() {
  // Differs from NonNegative in refusing 0, for values such as a rate or a process id where zero
  // has no use.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        try {
          size_t used = 0;
          const double value = std::stod(text, &used);
          if (used != text.size()) return "\"" + text + "\" is not a number";
          return value > 0 ? "" : "must be above 0, not " + text;
        } catch (const std::exception&) {
          return "\"" + text + "\" is not a number";
        }
      },
      "NUMBER > 0");
}

// Parses the command line; returns -1 to go on, otherwise the exit status
// (0 after --help or --version, kUsageError for bad usage with a message
// on standard error).
int ParseCommandLine(CLI::App& app, int argc, char** argv) {
  // The first word that is not an option (or the value of --module) names
  // the command.
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // The value of --module is a separate word and would be taken for the command: in "--module
    // x.so probe" the scan must skip x.so and stop at probe. The form --module=x.so is one word
    // with a leading dash and is passed over by the test below.
    if (word == "--module") {
      ++i;
      continue;
    }
    if (word.empty() || word[0] == '-') continue;
    // With a filter, get_subcommands searches all the commands defined on the app, so it can be
    // used before anything is parsed.
    const auto commands = app.get_subcommands([&word](const CLI::App* c) { return c->get_name() == word; });
    if (commands.empty()) {
      std::fprintf(stderr, "brisklet: unknown command %s\nRun with --help for usage.\n", word.c_str());
      return kUsageError;
    }
    // Only the first plain word has to be a command; later ones are its arguments, such as a
    // source, and are left to CLI11.
    break;
  }
  try {
    app.parse(argc, argv);
    // -1 cannot be confused with an exit status, since those are 0 or more; main returns at once
    // for any of them.
    return -1;
  } catch (const CLI::Success& e) {
    // Success and ExtrasError both derive from ParseError, so their handlers must stand before the
    // general one. Here exit prints the help or version text and gives 0.
    return app.exit(e);  // --help, --version
  } catch (const CLI::ExtrasError& e) {
    // "The following argument(s) were not expected: --bogus x"
    std::string what = e.what();
    const size_t colon = what.find(": ");
    std::string first = colon == std::string::npos ? what : what.substr(colon + 2);
    // Only the first leftover argument is reported: "--bogus x" becomes "--bogus". An option
    // written --bogus=3 also loses its value when printed.
    first = first.substr(0, first.find(' '));
    if (!first.empty() && first[0] == '-')
      std::fprintf(stderr, "brisklet: unknown option %s\n", first.substr(0, first.find('=')).c_str());
    else
      std::fprintf(stderr, "brisklet: unexpected argument %s\n", first.c_str());
  } catch (const CLI::ParseError& e) {
    // Takes the remaining usage errors, among them a missing command, a missing required option
    // and a value that a validator refused.
    std::fprintf(stderr, "brisklet: %s\n", e.what());
  }
  std::fprintf(stderr, "Run with --help for usage.\n");
  return kUsageError;
}

// Creates the filter and reports what it is.
int Info(host::FilterModule& module) {
  IBaseFilter* filter = nullptr;
  // On success filter holds one reference that this function owns and gives back at the end; on
  // failure there is nothing to release.
  const HRESULT hr =
      module.CreateInstance(CLSID_BriskletFilter, IID_IBaseFilter, reinterpret_cast<void**>(&filter));
  if (FAILED(hr)) return Fail("cannot create the filter: " + Hex(hr));
  CLSID clsid{};
  filter->GetClassID(&clsid);
  std::cout << "module: " << module.Path() << "\n";
  std::cout << "class: " << platform::ToUtf8(platform::GuidString(clsid)) << "\n";
  IAMFilterMiscFlags* flags = nullptr;
  // The interface is optional: a filter without it just gets no "source filter" line. A successful
  // query adds a reference of its own, released inside the block.
  if (SUCCEEDED(filter->QueryInterface(IID_IAMFilterMiscFlags, reinterpret_cast<void**>(&flags)))) {
    std::cout << "source filter: " << ((flags->GetMiscFlags() & AM_FILTER_MISC_FLAGS_IS_SOURCE) ? "yes" : "no") << "\n";
    flags->Release();
  }
  IEnumPins* pins = nullptr;
  int count = 0;
  if (SUCCEEDED(filter->EnumPins(&pins))) {
    IPin* pin = nullptr;
    // Next returns S_OK only when it filled the whole request, so S_FALSE ends the loop after the
    // last pin. The fetched count may be null because one pin is asked for at a time.
    while (pins->Next(1, &pin, nullptr) == S_OK) {
      PIN_INFO info{};
      pin->QueryPinInfo(&info);
      // QueryPinInfo hands out a counted reference to the owning filter; without this release each
      // pin would keep the filter alive. The zeroed structure makes the test skip when nothing was
      // filled in.
      if (info.pFilter) info.pFilter->Release();
      std::cout << "pin: " << platform::ToUtf8(info.achName) << "\n";
      pin->Release();
      ++count;
    }
    pins->Release();
  }
  std::cout << "pins: " << count << "\n";
  filter->Release();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Brisklet: MPEG-2 transport stream source filter (\"Nestavo File Reader\") and graph host"};
  app.set_version_flag("--version", std::string("brisklet ") + BRISKLET_VERSION);
  // Exactly one command must be given, which the chain of parsed() tests at the end of main relies
  // on.
  app.require_subcommand(1);
  std::string modulePath;
  app.add_option("--module", modulePath, "Filter module to load (default: the one beside this program)");

  CLI::App* info = app.add_subcommand("info", "Create the filter through the module and describe it");
  CLI::App* reg = app.add_subcommand("register", "Register the filter class and its pins");
  CLI::App* unreg = app.add_subcommand("unregister", "Remove the filter's registration");

  // The commands that load a source into the filter and run it in the graph
  // host. Without a source, probe and play use the demo stream.
  std::string probeSource;
  bool json = false;
  CLI::App* probe = app.add_subcommand("probe", "Load a source and report its program, streams, format and duration");
  probe->add_option("SOURCE", probeSource, "Transport stream file, .tsbuffer, .tsp or rtsp:// address (default: the demo stream)");
  probe->add_flag("--json", json, "Print one JSON object");
  // Means that no program was asked for. ServiceId refuses -1, so a user cannot type it.
  int probeProgram = -1;
  AddProgramOption(probe, probeProgram);

  cli::ExtractOptions extractOptions;
  CLI::App* extract = app.add_subcommand("extract", "Run the graph with fast renderers and write what the pins deliver");
  extract->add_option("SOURCE", extractOptions.source, "Transport stream file, .tsbuffer, .tsp or rtsp:// address")->required();
  extract->add_option("--out", extractOptions.out, "Folder for the streams and samples.csv")->required();
  extract->add_option("--from", extractOptions.from, "Start at this position (seconds)")->check(NonNegative());
  extract->add_option("--seconds", extractOptions.seconds, "Stop after this much stream (seconds; for live sources)")
      ->check(NonNegative());
  extract->add_option("--audio", extractOptions.audio, "Audio stream index")->check(NonNegative());
  extract->add_option("--subtitle", extractOptions.subtitle, "Subtitle stream index")->check(NonNegative());
  extract->add_flag("--decode", extractOptions.decode, "Decode audio and video with libavcodec and count what decodes");
  AddProgramOption(extract, extractOptions.program);

  cli::PlayOptions playOptions;
  CLI::App* play = app.add_subcommand("play", "Play a source in real time and report how each pin kept to the clock");
  play->add_option("SOURCE", playOptions.source, "Transport stream file, .tsbuffer, .tsp or rtsp:// address (default: the demo stream)");
  play->add_option("--seconds", playOptions.seconds, "Running time (seconds; default: to the end)")->check(NonNegative());
  play->add_option("--from", playOptions.from, "Start at this position (seconds)")->check(NonNegative());
  play->add_option("--rate", playOptions.rate, "Playback rate")->check(Positive());
  // An option bound to a vector would otherwise take every plain word that follows. With one value
  // per --seek, "play --seek 5:10 a.ts" leaves a.ts to SOURCE. The AT:TO form itself is checked
  // later, by Play.
  play->add_option("--seek", playOptions.seeks, "AT:TO - at AT seconds of running time seek to TO seconds (or \"end\"); repeatable")
      ->allow_extra_args(false);
  play->add_option("--pause", playOptions.pauses, "AT:SECONDS - at AT seconds of running time pause for SECONDS; repeatable");
  play->add_option("--zap", playOptions.zaps, "At these seconds of running time zap to the writer's next channel; repeatable")
      ->check(NonNegative());
  // That --zap needs this option is not expressed here; Play refuses zaps without a process id.
  play->add_option("--writer-pid", playOptions.writerPid, "Process id of the timeshift writer that --zap asks (SIGUSR1)")
      ->check(Positive());
  play->add_flag("--decode", playOptions.decode, "Decode audio and video with libavcodec and count what decodes");
  AddProgramOption(play, playOptions.program);

  cli::ThumbnailOptions thumbnailOptions;
  CLI::App* thumbnail = app.add_subcommand("thumbnail", "Write the first picture at or after a position as PNG");
  thumbnail->add_option("SOURCE", thumbnailOptions.source, "Transport stream file, .tsbuffer, .tsp or rtsp:// address")->required();
  thumbnail->add_option("--at", thumbnailOptions.at, "Position (seconds)")->required()->check(NonNegative());
  thumbnail->add_option("--out", thumbnailOptions.out, "PNG file to write")->required();
  thumbnail->add_option("--width", thumbnailOptions.width, "Width in pixels (default: the display width)")
      ->check(CLI::Range(16, 8192).description("16 to 8192"));
  AddProgramOption(thumbnail, thumbnailOptions.program);

  cli::ThumbnailsOptions thumbnailsOptions;
  CLI::App* thumbnails = app.add_subcommand("thumbnails", "Write a contact sheet of pictures spread over the duration");
  thumbnails->add_option("SOURCE", thumbnailsOptions.source, "Transport stream file, .tsbuffer, .tsp or rtsp:// address")->required();
  thumbnails->add_option("--count", thumbnailsOptions.count, "Pictures on the sheet")->check(CLI::Range(1, 100));
  thumbnails->add_option("--out", thumbnailsOptions.out, "PNG file to write")->required();
  thumbnails->add_option("--width", thumbnailsOptions.width, "Width of each picture in pixels")->check(CLI::Range(16, 4096));
  AddProgramOption(thumbnails, thumbnailsOptions.program);

  cli::TvOptions tvOptions;
  CLI::App* tv = app.add_subcommand("tv", "Record channels into a timeshift buffer and watch it live, zapping between them");
  tv->add_option("CHANNELS", tvOptions.channels, "Transport stream files, one per channel (at least two)")->required();
  tv->add_option("--zap-every", tvOptions.zapEvery, "Seconds between zaps (0: never)")->check(NonNegative());
  tv->add_option("--seconds", tvOptions.seconds, "Running time (seconds)")->check(Positive());
  tv->add_flag("--json", tvOptions.json, "Print one JSON object");

  // Returns before the log folder is made or the module loaded, so --help and usage errors touch
  // neither.
  if (const int status = ParseCommandLine(app, argc, argv); status >= 0) return status;

  // The log writes into an existing folder only; the program makes it.
  std::error_code ec;
  // The error_code overload does not throw, and ec is not examined: a folder that cannot be made
  // does not stop the command.
  std::filesystem::create_directories(std::filesystem::u8path(brisklet::LogFolder()), ec);
  // Runs of the command line append to the day's log: another run may be
  // writing it (a filter in a host starts it afresh). A value the user set
  // is kept.
  setenv(brisklet::kLogAppendVariable, "1", 0);
  // The run's first line names the process and what it was asked to do.
  std::string command;
  for (int i = 1; i < argc; ++i) command += std::string(i > 1 ? " " : "") + argv[i];
  // The command text goes in as an argument, not as the format, so a percent sign in a file name
  // is not read as a conversion.
  WriteLog("brisklet %s, process %d: %s", BRISKLET_VERSION, static_cast<int>(getpid()),
           brisklet::LogEscaped(command.c_str()).c_str());

  // Lives until main returns, so it outlasts the filters that the commands below create from it.
  host::FilterModule module;
  if (!module.Load(modulePath.empty() ? host::FilterModule::DefaultPath() : modulePath))
    return Fail(module.Error());

  if (info->parsed()) return Info(module);
  if (probe->parsed()) return cli::Probe(module, probeSource, json, probeProgram);
  if (extract->parsed()) return cli::Extract(module, extractOptions);
  if (play->parsed()) return cli::Play(module, playOptions);
  if (thumbnail->parsed()) return cli::Thumbnail(module, thumbnailOptions);
  if (thumbnails->parsed()) return cli::Thumbnails(module, thumbnailsOptions);
  if (tv->parsed()) return cli::Tv(module, tvOptions);
  if (reg->parsed()) {
    const HRESULT hr = module.RegisterServer();
    if (FAILED(hr)) return Fail("registration failed: " + Hex(hr));
    std::cout << "registered Nestavo File Reader " << platform::ToUtf8(platform::GuidString(CLSID_BriskletFilter))
              << "\n";
    return 0;
  }
  if (unreg->parsed()) {
    const HRESULT hr = module.UnregisterServer();
    if (FAILED(hr)) return Fail("unregistration failed: " + Hex(hr));
    std::cout << "unregistered Nestavo File Reader\n";
    return 0;
  }
  // Each command has returned by now, and parsing lets nothing through without one.
  return 0;
}
