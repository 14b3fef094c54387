/*
 * Runs the filter in a graph on behalf of the commands and turns its answers and failures into
 * plain values and messages. Create comes first and makes the filter, the graph and the host
 * callbacks; Open then checks the source, hands over the program number and loads it. After that
 * renderers can be connected to the pins, and seeks and durations go through the graph. The
 * queries fetch an interface from the filter for each call and release it before returning.
 * DemoFile stands apart: it keeps a generated stream in a temporary file for as long as the object
 * lives.
 */
#include "host/cli/Session.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "base/Log.h"
#include "filter/ControlInterfaces.h"
#include "filter/SourceKind.h"
#include "host/DemoStream.h"
#include "platform/dshow/mediatype.h"
#include "platform/win32/strings.h"
#include "transport/PacketSync.h"

namespace cli {

namespace {

// How much of a file the transport-stream check looks at.
constexpr size_t kSyncCheckBytes = 64 * 1024;
// Counts only the packet itself, without the extra bytes that 192- and 204-byte frames add.
constexpr size_t kPacketSize = 188;

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
  return text;
}

class PacketCounter : public CPacketSync {
 public:
  void OnTsPacket(const uint8_t*) override { ++packets; }
  size_t packets = 0;
};

// True when most of the bytes are confirmed packets (of 188 bytes, or in
// 192- or 204-byte frames).
bool LooksLikeTransportStream(const std::vector<uint8_t>& bytes) {
  PacketCounter counter;
  counter.FeedData(bytes.data(), static_cast<int>(bytes.size()));
  // A full head of 65536 bytes needs 175 packets: 175 * 188 * 2 = 65800 passes, 174 gives 65424
  // and fails. Files in 204-byte frames still pass, since about 321 packets fit. Without the test
  // for zero, empty input would pass as 0 >= 0.
  return counter.packets > 0 && counter.packets * kPacketSize * 2 >= bytes.size();
}

bool SameGuid(const GUID& a, const GUID& b) { return IsEqualGUID(a, b) != 0; }

}  // namespace

// ---- DemoFile --------------------------------------------------------------------

DemoFile::DemoFile() {
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "brisklet-demo-XXXXXX.ts").string();
  if (ec) return;
  // mkstemps writes the chosen name into its argument, so it needs a writable copy with a
  // terminating zero.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back(0);
  // 3 is the length of ".ts", the suffix that has to stay behind the replaced X characters.
  const int fd = mkstemps(name.data(), 3);
  if (fd < 0) return;
  const std::string bytes = host::BuildDemoStream();
  size_t written = 0;
  // write may take fewer bytes than it was given, so the loop goes on from where the last call
  // stopped.
  while (written < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(fd);
  m_path = name.data();
  // A partly written stream is removed at once, and the empty path leaves the destructor nothing
  // to do.
  if (written != bytes.size()) {
    std::filesystem::remove(m_path, ec);
    m_path.clear();
  }
}

DemoFile::~DemoFile() {
  std::error_code ec;
  if (!m_path.empty()) std::filesystem::remove(m_path, ec);
}

// ---- Session ---------------------------------------------------------------------

Session::Session(host::FilterModule& module) : m_module(module) {}

// Playback stops first. The host was given both the graph and the filter, so it is drained,
// detached and destroyed while the references to them are still held.
Session::~Session() {
  if (m_graph) m_graph->Stop();
  if (m_tvHost) {
    m_tvHost->Drain();
    m_tvHost->Detach();
    m_tvHost.reset();
  }
  // The graph disconnects and releases its filters; then our own references.
  if (m_graph) m_graph->Release();
  for (host::CRendererFilter*& r : m_renderers)
    if (r) r->Release();
  // A connected subtitle renderer is also in m_renderers and was released there once; this release
  // matches the second reference that ConnectSubtitleRenderer took.
  if (m_glyphcast) static_cast<host::CRendererFilter*>(m_glyphcast)->Release();
  if (m_filter) m_filter->Release();
}

// The message is kept for the caller, while the details go to the log only. The result is false in
// every case, so a method can fail with a single return statement.
bool Session::Fail(const std::string& message, const std::string& details) {
  m_error = message;
  WriteLog("brisklet: %s%s%s", message.c_str(), details.empty() ? "" : ": ", details.c_str());
  return false;
}

bool Session::Create(int audioIndex) {
  const HRESULT hr = m_module.CreateInstance(CLSID_BriskletFilter, IID_IBaseFilter, reinterpret_cast<void**>(&m_filter));
  if (FAILED(hr) || m_filter == nullptr) {
    // The other methods and the destructor take a null m_filter to mean that there is no filter.
    m_filter = nullptr;
    m_error = "cannot create the filter: " + Hex(hr);
    return false;
  }
  m_graph = host::CFilterGraph::Create();
  const HRESULT added = m_graph->AddFilter(m_filter, L"Nestavo File Reader");
  if (FAILED(added)) return Fail("cannot add the filter to the graph: " + Hex(added));
  m_tvHost = std::make_unique<host::CTvHost>(m_graph, m_filter);
  m_tvHost->SetPreferredAudioStream(audioIndex);
  const HRESULT attached = m_tvHost->Attach();
  if (FAILED(attached)) return Fail("the filter does not take the host's callbacks: " + Hex(attached));
  return true;
}

// Local sources are checked before the filter sees them, so a missing file, a folder or a file of
// another format gets a message of its own instead of a bare Load error.
bool Session::Open(const std::string& source, bool needStreams) {
  m_source = source;
  WriteLog("brisklet: opening %s", brisklet::LogEscaped(source.c_str()).c_str());
  const brisklet::SourceKind kind = brisklet::ClassifySource(source);
  if (kind != brisklet::SourceKind::Rtsp) {
    std::error_code ec;
    const auto path = std::filesystem::u8path(source);
    const auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) return Fail("cannot open " + source + ": no such file", std::strerror(ENOENT));
    if (std::filesystem::is_directory(status)) return Fail("cannot open " + source + ": it is a folder");
    FILE* file = std::fopen(source.c_str(), "rb");
    if (file == nullptr) {
      // Saved first, because building the message could change errno.
      const int error = errno;
      return Fail("cannot read " + source + ": " + std::strerror(error));
    }
    std::vector<uint8_t> head(kSyncCheckBytes);
    // A file shorter than the buffer is cut to what was read; otherwise the zero bytes behind it
    // would count against the packet ratio.
    head.resize(std::fread(head.data(), 1, head.size(), file));
    const bool readError = std::ferror(file) != 0;
    std::fclose(file);
    if (readError) return Fail("cannot read " + source);
    // A timeshift index and a .tsp file are not themselves transport streams.
    if (kind == brisklet::SourceKind::File) {
      if (head.empty()) return Fail(source + " is empty");
      if (!LooksLikeTransportStream(head)) return Fail(source + " is not an MPEG transport stream");
    }
  }

  // A negative number means that no particular program was asked for. The choice is handed over
  // before Load.
  if (m_program >= 0) {
    IBriskletPrograms* programs = nullptr;
    if (FAILED(m_filter->QueryInterface(IID_IBriskletPrograms, reinterpret_cast<void**>(&programs))))
      return Fail("the filter does not take a program to play");
    programs->SetProgram(m_program);
    programs->Release();
  }

  IFileSourceFilter* fileSource = nullptr;
  HRESULT hr = m_filter->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&fileSource));
  if (FAILED(hr)) return Fail("the filter offers no IFileSourceFilter: " + Hex(hr));
  const std::wstring name = platform::FromNativePath(source);
  hr = fileSource->Load(name.c_str(), nullptr);
  fileSource->Release();
  m_tvHost->Drain();
  // The most specific reason wins: first the missing program, then the filter's own source error,
  // and only then the bare result code.
  if (FAILED(hr)) {
    // The PAT lists the program asked for but its PMT never came.
    if (m_program >= 0 && !Programs().empty()) return Fail(MissingProgram(source), "Load failed: " + Hex(hr));
    const std::string why = SourceError();
    if (!why.empty()) return Fail("cannot open " + source + ": " + why, "Load failed: " + Hex(hr));
    return Fail("cannot open " + source + " (Load failed: " + Hex(hr) + ")");
  }

  const BriskletProgramInfo info = ProgramInfo();
  // Load can succeed without the requested program being the one described. The service id of -1
  // that ProgramInfo gives without an answer fails here too.
  if (m_program >= 0 && info.serviceId != m_program) return Fail(MissingProgram(source));
  // PID 0 belongs to the PAT, so a PMT PID of 0 means that no program was found. The two messages
  // differ by the kind of source.
  if (info.pmtPid == 0 && kind != brisklet::SourceKind::File && kind != brisklet::SourceKind::TimeshiftBuffer)
    return Fail("cannot open " + source + ": no transport stream in the reply");
  if (info.pmtPid == 0) return Fail("no program found in " + source + " (no PAT with a PMT behind it)");
  if (needStreams && info.videoCount == 0 && info.audioCount == 0)
    return Fail("the program in " + source + " has no audio or video stream that the filter plays");
  return true;
}

// Chooses between three messages. A listed program lacks its PMT; with other programs listed, a
// request for 5 might end in "(its programs: 1, 2)"; with none listed, the PAT is named as the
// cause.
std::string Session::MissingProgram(const std::string& source) const {
  const std::vector<Program> programs = Programs();
  std::string listed;
  for (const Program& p : programs) {
    if (p.info.serviceId == m_program)
      return "program " + std::to_string(m_program) + " of " + source + " has no PMT in the stream";
    listed += (listed.empty() ? "" : ", ") + std::to_string(p.info.serviceId);
  }
  if (listed.empty()) return "no program " + std::to_string(m_program) + " in " + source + " (no PAT with programs)";
  return "no program " + std::to_string(m_program) + " in " + source + " (its programs: " + listed + ")";
}

std::vector<Session::Program> Session::Programs() const {
  std::vector<Program> programs;
  IBriskletPrograms* view = nullptr;
  if (m_filter == nullptr || FAILED(m_filter->QueryInterface(IID_IBriskletPrograms, reinterpret_cast<void**>(&view))))
    return programs;
  // Starts at 0, so a call that does not set it gives an empty list.
  LONG count = 0;
  view->GetProgramCount(&count);
  for (LONG i = 0; i < count; ++i) {
    // The records are large: built in place.
    programs.emplace_back();
    Program& p = programs.back();
    BOOL pmtSeen = FALSE, chosen = FALSE;
    // The first record that cannot be read ends the list; its half-filled entry is dropped and the
    // earlier ones are kept.
    if (FAILED(view->GetProgram(i, &p.info, &pmtSeen, &chosen))) {
      programs.pop_back();
      break;
    }
    p.pmtSeen = pmtSeen != FALSE;
    p.chosen = chosen != FALSE;
  }
  view->Release();
  return programs;
}

// Without an answer from the filter the record stays zeroed with service id -1, which matches no
// program that can be asked for.
BriskletProgramInfo Session::ProgramInfo() const {
  BriskletProgramInfo info{};
  info.serviceId = -1;
  IBriskletInfo* view = nullptr;
  if (m_filter && SUCCEEDED(m_filter->QueryInterface(IID_IBriskletInfo, reinterpret_cast<void**>(&view)))) {
    view->GetProgramInfo(&info);
    view->Release();
  }
  return info;
}

// Shared by the text getters, which differ only in the member function passed in. The zeroed
// buffer yields "" when the getter writes nothing.
std::string Session::InfoText(HRESULT (STDMETHODCALLTYPE IBriskletInfo::*get)(char*, int)) const {
  IBriskletInfo* view = nullptr;
  if (!m_filter || FAILED(m_filter->QueryInterface(IID_IBriskletInfo, reinterpret_cast<void**>(&view)))) return "";
  char text[512] = {0};
  (view->*get)(text, sizeof(text));
  view->Release();
  return text;
}

std::string Session::SourceError() const { return InfoText(&IBriskletInfo::GetSourceError); }

std::string Session::SourceNote() const { return InfoText(&IBriskletInfo::GetSourceNote); }

// Looks through the graph's events for an abort. `why` may be null and is left untouched when
// there is none; otherwise it gets the filter's error text, or a general sentence if that is
// empty.
bool Session::SourceFailed(std::string* why) const {
  if (m_graph == nullptr) return false;
  for (const host::GraphEvent& e : m_graph->Events()) {
    if (e.code != EC_ERRORABORT) continue;
    if (why) {
      *why = SourceError();
      if (why->empty()) *why = "the source failed (EC_ERRORABORT, see the log)";
    }
    return true;
  }
  return false;
}

// Finds a pin by its place in the filter's enumeration, or returns null when there is none. The
// loop runs on after a match so that each pin gets released. The result carries no reference, so
// callers must not release it.
IPin* Session::Pin(int index) const {
  IEnumPins* pins = nullptr;
  if (m_filter == nullptr || FAILED(m_filter->EnumPins(&pins)) || pins == nullptr) return nullptr;
  IPin* pin = nullptr;
  IPin* found = nullptr;
  for (int i = 0; pins->Next(1, &pin, nullptr) == S_OK; ++i) {
    if (i == index) found = pin;
    pin->Release();  // the filter keeps its pins for its life
  }
  pins->Release();
  return found;
}

// Judges by the first media type the video pin offers. An unlisted subtype gives "", and Describe
// then falls back on the format type in the program info.
std::string Session::VideoCodec() const {
  IPin* pin = Pin(kVideoPin);
  IEnumMediaTypes* types = nullptr;
  if (pin == nullptr || FAILED(pin->EnumMediaTypes(&types)) || types == nullptr) return "";
  AM_MEDIA_TYPE* type = nullptr;
  std::string codec;
  if (types->Next(1, &type, nullptr) == S_OK && type) {
    if (SameGuid(type->subtype, MEDIASUBTYPE_MPEG1Payload)) codec = "mpeg1";
    else if (SameGuid(type->subtype, MEDIASUBTYPE_MPEG2_VIDEO)) codec = "mpeg2";
    else if (SameGuid(type->subtype, MEDIASUBTYPE_AVC1) || SameGuid(type->subtype, MEDIASUBTYPE_H264)) codec = "h264";
    else if (SameGuid(type->subtype, MEDIASUBTYPE_HEVC)) codec = "hevc";
    DeleteMediaType(type);
  }
  types->Release();
  return codec;
}

host::CRendererFilter* Session::ConnectRenderer(int pinIndex, const host::RendererOptions& options) {
  IPin* pin = Pin(pinIndex);
  // The pin is tested first, so an index for which the filter has no pin never reaches the array.
  // Each pin takes one renderer only.
  if (pin == nullptr || m_renderers[pinIndex] != nullptr) return nullptr;
  host::CRendererFilter* renderer = host::CRendererFilter::Create(options);
  const std::wstring name = pinIndex == kAudioPin ? L"Audio Renderer" : L"Video Renderer";
  if (FAILED(m_graph->AddFilter(renderer, name.c_str()))) {
    renderer->Release();
    return nullptr;
  }
  const HRESULT hr = m_graph->ConnectDirect(pin, renderer->InputPin(), nullptr);
  if (FAILED(hr)) {
    WriteLog("brisklet: the %s pin does not connect: %s", kPinNames[pinIndex], Hex(hr).c_str());
    // The graph has to let go of the renderer as well; releasing our reference alone would leave
    // an unconnected filter in it.
    m_graph->RemoveFilter(renderer);
    renderer->Release();
    return nullptr;
  }
  // The reference from Create now belongs to the session, and the caller gets a borrowed pointer.
  m_renderers[pinIndex] = renderer;
  return renderer;
}

host::CGlyphcastStandIn* Session::ConnectSubtitleRenderer() {
  IPin* pin = Pin(kSubtitlePin);
  if (pin == nullptr || m_glyphcast != nullptr) return nullptr;
  host::CGlyphcastStandIn* glyphcast = host::CGlyphcastStandIn::Create();
  auto* asRenderer = static_cast<host::CRendererFilter*>(glyphcast);
  if (FAILED(m_graph->AddFilter(asRenderer, host::kGlyphcastName))) {
    asRenderer->Release();
    return nullptr;
  }
  const HRESULT hr = m_graph->ConnectDirect(pin, glyphcast->InputPin(), nullptr);
  if (FAILED(hr)) {
    WriteLog("brisklet: the subtitle pin does not connect: %s", Hex(hr).c_str());
    m_graph->RemoveFilter(asRenderer);
    asRenderer->Release();
    return nullptr;
  }
  m_glyphcast = glyphcast;
  m_renderers[kSubtitlePin] = asRenderer;
  // The object now sits in two members, each of which the destructor releases, so a second
  // reference is needed.
  asRenderer->AddRef();
  return glyphcast;
}

// Puts the subtitle renderer into the graph without connecting it, or returns the one already
// there. Once it has been added this way, ConnectSubtitleRenderer returns null, so subtitles have
// to be connected first.
host::CGlyphcastStandIn* Session::AddTimingObserver() {
  if (m_glyphcast != nullptr) return m_glyphcast;
  host::CGlyphcastStandIn* glyphcast = host::CGlyphcastStandIn::Create();
  auto* asRenderer = static_cast<host::CRendererFilter*>(glyphcast);
  if (FAILED(m_graph->AddFilter(asRenderer, host::kGlyphcastName))) {
    asRenderer->Release();
    return nullptr;
  }
  m_glyphcast = glyphcast;
  return glyphcast;
}

GUID Session::ConnectedSubtype(int pinIndex) const {
  IPin* pin = Pin(pinIndex);
  AM_MEDIA_TYPE type{};
  if (pin == nullptr || FAILED(pin->ConnectionMediaType(&type))) return GUID_NULL;
  const GUID subtype = type.subtype;
  // Frees only what the structure points to, as the structure itself is on the stack;
  // DeleteMediaType in VideoCodec frees both.
  FreeMediaType(type);
  return subtype;
}

LONGLONG Session::Duration() const {
  LONGLONG duration = 0;
  if (m_graph == nullptr || FAILED(m_graph->GetDuration(&duration))) return 0;
  return duration;
}

// Returns the complaint, or "" when the start is acceptable. For 90 on a recording of one minute
// it reads "--from 90 s is beyond the end of a.ts (60.000 s)". An unknown duration raises no
// complaint, and neither does a start exactly at the end.
std::string Session::BeyondTheEnd(double from, bool recordingOnly) const {
  if (from < 0) return "";
  if (recordingOnly && brisklet::ClassifySource(m_source) != brisklet::SourceKind::File) return "";
  const LONGLONG duration = Duration();
  if (duration <= 0 || FromSeconds(from) <= duration) return "";
  char text[96];
  std::snprintf(text, sizeof(text), "--from %g s is beyond the end of ", from);
  char end[48];
  std::snprintf(end, sizeof(end), " (%.3f s)", brisklet::UnitsToSeconds(duration));
  return text + m_source + end;
}

HRESULT Session::SeekTo(LONGLONG position) {
  LONGLONG current = position;
  // Only the current position moves; the stop position stays as it was.
  return m_graph->SetPositions(&current, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
}

LONGLONG Session::StartShift() const {
  // The graph's duration runs from the first start; the filter's own
  // duration spans what the source holds now.
  const LONGLONG total = Duration();
  const LONGLONG held = static_cast<LONGLONG>(ProgramInfo().durationMs) * (brisklet::kUnitsPerSecond / 1000);
  // With a total of 100 s of which 60 s are still held, the shift is 40 s. It is 0 when the held
  // length is unknown or not shorter than the total.
  return total > held && held > 0 ? total - held : 0;
}

// Counts `seconds` from the start of what the source holds now: with a shift of 40 s, 5 becomes 45
// s on the graph's timeline. That target is returned, not the result of the seek.
LONGLONG Session::SeekFromStart(double seconds) {
  const LONGLONG position = FromSeconds(seconds) + StartShift();
  SeekTo(position);
  return position;
}

}  // namespace cli

namespace cli {
// Unlike Session::Fail this prints the message. It returns 1 so that a command such as Probe,
// which gives 0 on success, can report and leave in one statement.
int Fail(const std::string& message) {
  std::fprintf(stderr, "brisklet: %s\n", message.c_str());
  return 1;
}
}  // namespace cli
