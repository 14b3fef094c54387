// The Windows test host: checks the registration that regsvr32 made, then
// plays recordings through the system's own filter graph manager with the
// filter created by its class id, a Sample Grabber in front of a Null
// Renderer on the audio and the video pin, and judges what the grabbers
// saw against the elementary streams that ffmpeg extracted.
//
//   brisklet_wintest registered   CASE...
//   brisklet_wintest switch       NAME TS AUDIO0 AUDIO1 PID0 PID1
//   brisklet_wintest rtsp         RTSPCASE...
//   brisklet_wintest unregistered
//
// where each CASE is five arguments: a name, the transport stream, its
// video and audio elementary streams, and "h264", "hevc" or "mpeg2". The switch
// case takes a recording with two audio streams of one type, their
// elementary streams and their PIDs (hexadecimal); it rewrites the
// recording so that the two PIDs' packets alternate with their counters in
// lock step and switches between them while the graph runs. An RTSPCASE
// plays a server's addresses and is judged against what the Linux build's
// `extract` wrote for the same addresses; it is nine arguments: a name,
// "h264", "hevc" or "mpeg2", the address of a recording, the video that `extract`
// wrote for it, a position in seconds, the video `extract --from` that
// position wrote, the address of a live stream, the video elementary stream
// of the file the live stream loops, and the video `extract` wrote for it.
// One line per check, "PASS name" or "FAIL name: why", and a last line
// "DONE n passed, n failed". The exit status is 1 when a check failed.
#include <windows.h>

#include <dshow.h>
#include <qedit.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "filter/ControlInterfaces.h"
#include "tests/support/AnnexB.h"
#include "tools/tsbuilder/Interleave.h"

namespace {

// The public class ids of the DirectShow editing services' Sample Grabber
// and Null Renderer; mingw-w64's qedit.h declares the interfaces only.
const CLSID kClsidSampleGrabber = {0xC1F400A0, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
const CLSID kClsidNullRenderer = {0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};

constexpr DWORD kMerit = 0x6003E8;
constexpr REFERENCE_TIME kMs = 10000;
constexpr DWORD kStateWaitMs = 15000;
constexpr DWORD kCompleteWaitMs = 60000;
// Where playback resumes after a seek, as a share of the elementary stream,
// around the share of the position asked for: a file seek lands on the
// programme clock, which ffmpeg runs up to 0.7 s behind the presentation
// times, and video resumes at the next picture that starts a group (1 s
// apart at most in these streams), audio with the video.
constexpr double kEarlier = 0.1;
constexpr double kLater = 0.3;
// How much earlier than a seek's target video may begin (its key frame).
constexpr double kKeyFrameEarlier = 0.25;

using Bytes = std::vector<uint8_t>;

int g_passed = 0;
int g_failed = 0;

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  char text[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  return text;
}

bool Check(bool ok, const std::string& name, const std::string& why = std::string()) {
  if (ok) {
    ++g_passed;
    std::printf("PASS %s\n", name.c_str());
  } else {
    ++g_failed;
    std::printf("FAIL %s: %s\n", name.c_str(), why.empty() ? "check failed" : why.c_str());
  }
  std::fflush(stdout);
  return ok;
}

bool CheckHr(HRESULT hr, const std::string& name) {
  return Check(SUCCEEDED(hr), name, Format("HRESULT 0x%08lx", static_cast<unsigned long>(hr)));
}

template <class T>
void SafeRelease(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

std::string Narrow(const std::wstring& text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring GuidText(REFGUID guid) {
  WCHAR text[40] = {0};
  StringFromGUID2(guid, text, 40);
  return text;
}

bool ReadBytes(const std::wstring& path, Bytes& out) {
  std::ifstream in(path.c_str(), std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// ---- Registration -----------------------------------------------------------

std::wstring RegString(HKEY root, const std::wstring& key, const wchar_t* value, LONG* status) {
  WCHAR data[1024] = {0};
  DWORD size = sizeof(data);
  *status = RegGetValueW(root, key.c_str(), value, RRF_RT_REG_SZ, nullptr, data, &size);
  return *status == ERROR_SUCCESS ? std::wstring(data) : std::wstring();
}

bool KeyExists(HKEY root, const std::wstring& key) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
  RegCloseKey(handle);
  return true;
}

// The class ids and friendly names of the filters that the system's filter
// mapper finds with an output pin of the given type at the given merit.
struct MappedFilter {
  std::wstring clsid;
  std::wstring name;
  // From the registration record (REGFILTER2 as the mapper stores it:
  // version, merit, pin count first).
  DWORD merit = 0;
  DWORD pins = 0;
};

HRESULT FindMappedFilters(REFGUID major, REFGUID minor, DWORD merit, std::vector<MappedFilter>& found) {
  found.clear();
  IFilterMapper2* mapper = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                reinterpret_cast<void**>(&mapper));
  if (FAILED(hr)) return hr;
  const GUID types[2] = {major, minor};
  IEnumMoniker* monikers = nullptr;
  hr = mapper->EnumMatchingFilters(&monikers, 0, FALSE, merit, FALSE, 0, nullptr, nullptr, nullptr, FALSE, TRUE, 1,
                                   types, nullptr, nullptr);
  if (SUCCEEDED(hr) && monikers) {
    IMoniker* moniker = nullptr;
    while (monikers->Next(1, &moniker, nullptr) == S_OK) {
      IPropertyBag* bag = nullptr;
      if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)))) {
        MappedFilter filter;
        VARIANT value;
        VariantInit(&value);
        if (SUCCEEDED(bag->Read(L"CLSID", &value, nullptr)) && value.vt == VT_BSTR) filter.clsid = value.bstrVal;
        VariantClear(&value);
        if (SUCCEEDED(bag->Read(L"FriendlyName", &value, nullptr)) && value.vt == VT_BSTR) filter.name = value.bstrVal;
        VariantClear(&value);
        if (SUCCEEDED(bag->Read(L"FilterData", &value, nullptr)) && value.vt == (VT_ARRAY | VT_UI1) && value.parray) {
          void* data = nullptr;
          if (SafeArrayGetDim(value.parray) == 1 && value.parray->rgsabound[0].cElements >= 12 &&
              SUCCEEDED(SafeArrayAccessData(value.parray, &data))) {
            std::memcpy(&filter.merit, static_cast<const BYTE*>(data) + 4, 4);
            std::memcpy(&filter.pins, static_cast<const BYTE*>(data) + 8, 4);
            SafeArrayUnaccessData(value.parray);
          }
        }
        VariantClear(&value);
        found.push_back(filter);
        bag->Release();
      }
      moniker->Release();
    }
    monikers->Release();
  }
  mapper->Release();
  return hr;
}

const MappedFilter* FindOurs(const std::vector<MappedFilter>& filters) {
  const std::wstring ours = GuidText(CLSID_BriskletFilter);
  for (const MappedFilter& f : filters)
    if (_wcsicmp(f.clsid.c_str(), ours.c_str()) == 0) return &f;
  return nullptr;
}

struct PinType {
  const char* pin;
  GUID major;
  GUID minor;
};

const PinType kPinTypes[] = {
    {"Audio", MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1Audio},
    {"Video", MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO},
    {"Subtitle", MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT},
};

void CheckRegistered() {
  const std::wstring classKey = L"CLSID\\" + GuidText(CLSID_BriskletFilter);
  LONG status = 0;
  const std::wstring name = RegString(HKEY_CLASSES_ROOT, classKey, nullptr, &status);
  Check(name == L"Nestavo File Reader", "registration: class name",
        Format("status %ld, \"%s\"", status, Narrow(name).c_str()));
  std::wstring server = RegString(HKEY_CLASSES_ROOT, classKey + L"\\InprocServer32", nullptr, &status);
  std::wstring lower = server;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::towlower);
  Check(lower.size() >= 12 && lower.compare(lower.size() - 12, 12, L"brisklet.dll") == 0,
        "registration: InprocServer32 names the module", Format("status %ld, \"%s\"", status, Narrow(server).c_str()));
  const std::wstring model = RegString(HKEY_CLASSES_ROOT, classKey + L"\\InprocServer32", L"ThreadingModel", &status);
  Check(model == L"Both", "registration: ThreadingModel Both", Narrow(model));

  // The mapper skips a whole category whose own merit is below the one
  // asked for, and the legacy filter category has MERIT_NORMAL: ask for
  // that, and read the filter's merit from its registration record.
  for (const PinType& type : kPinTypes) {
    std::vector<MappedFilter> found;
    HRESULT hr = FindMappedFilters(type.major, type.minor, MERIT_NORMAL, found);
    const MappedFilter* ours = FindOurs(found);
    Check(SUCCEEDED(hr) && ours != nullptr, Format("filter mapper: finds the filter by its %s output type", type.pin),
          Format("HRESULT 0x%08lx, %u filters, ours not among them", static_cast<unsigned long>(hr),
                 static_cast<unsigned>(found.size())));
    if (ours == nullptr) continue;
    Check(ours->name == L"Nestavo File Reader", Format("filter mapper: %s friendly name", type.pin), Narrow(ours->name));
    Check(ours->merit == kMerit && ours->pins == 3, Format("filter mapper: merit 0x6003E8 and 3 pins (%s)", type.pin),
          Format("merit 0x%lx, %lu pins", static_cast<unsigned long>(ours->merit), static_cast<unsigned long>(ours->pins)));
  }
}

void CheckUnregistered() {
  const std::wstring classKey = L"CLSID\\" + GuidText(CLSID_BriskletFilter);
  Check(!KeyExists(HKEY_CLASSES_ROOT, classKey), "unregistration: class key removed");
  Check(!KeyExists(HKEY_CLASSES_ROOT, L"CLSID\\" + GuidText(CLSID_LegacyAmFilterCategory) + L"\\Instance\\" +
                                          GuidText(CLSID_BriskletFilter)),
        "unregistration: filter category entry removed");
  std::vector<MappedFilter> found;
  FindMappedFilters(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, 0, found);
  Check(FindOurs(found) == nullptr, "unregistration: filter mapper no longer finds the filter");
  IBaseFilter* filter = nullptr;
  const HRESULT hr = CoCreateInstance(CLSID_BriskletFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                      reinterpret_cast<void**>(&filter));
  Check(hr == REGDB_E_CLASSNOTREG, "unregistration: the class can no longer be created",
        Format("HRESULT 0x%08lx", static_cast<unsigned long>(hr)));
  SafeRelease(filter);
}

// ---- Sample Grabber callback --------------------------------------------------

struct Sample {
  Bytes bytes;
  bool hasTime = false;
  REFERENCE_TIME start = 0;
  REFERENCE_TIME stop = 0;
  bool discontinuity = false;
  bool syncPoint = false;
  bool sample2 = false;  // the sample has IMediaSample2 (the system's allocator made it)
  int epoch = 0;  // 0 before the seek, 1 during SetPositions, 2 after it
};

class GrabberCallback final : public ISampleGrabberCB {
 public:
  explicit GrabberCallback(const std::atomic<int>* epoch) : m_epoch(epoch) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) {
      *ppv = static_cast<ISampleGrabberCB*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The host owns the object; the grabber's references only count.
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_refs); }
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--m_refs); }

  STDMETHODIMP SampleCB(double, IMediaSample* sample) override {
    if (sample == nullptr) return E_POINTER;
    Sample s;
    BYTE* data = nullptr;
    const long length = sample->GetActualDataLength();
    if (SUCCEEDED(sample->GetPointer(&data)) && data && length > 0) s.bytes.assign(data, data + length);
    REFERENCE_TIME start = 0, stop = 0;
    const HRESULT timeResult = sample->GetTime(&start, &stop);
    s.hasTime = SUCCEEDED(timeResult);
    s.start = start;
    s.stop = stop;
    s.discontinuity = sample->IsDiscontinuity() == S_OK;
    s.syncPoint = sample->IsSyncPoint() == S_OK;
    IMediaSample2* sample2 = nullptr;
    if (SUCCEEDED(sample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&sample2))) && sample2) {
      s.sample2 = true;
      sample2->Release();
    }
    s.epoch = m_epoch->load();
    std::lock_guard<std::mutex> lock(m_lock);
    m_samples.push_back(std::move(s));
    return S_OK;
  }
  STDMETHODIMP BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }

  std::vector<Sample> Samples() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_samples;
  }
  size_t CountWithData() {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<size_t>(
        std::count_if(m_samples.begin(), m_samples.end(), [](const Sample& s) { return !s.bytes.empty(); }));
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_samples.clear();
  }

 private:
  std::atomic<long> m_refs{1};
  const std::atomic<int>* m_epoch;
  std::mutex m_lock;
  std::vector<Sample> m_samples;
};

// ---- Judges -----------------------------------------------------------------

using testing_support::AnnexBNals;

// The NAL units of samples in the four-byte length-prefixed form of the
// filter's H.264 type, without trailing zero bytes.
std::vector<Bytes> SampleNals(const std::vector<const Sample*>& samples) {
  std::vector<Bytes> nals;
  for (const Sample* s : samples) {
    const Bytes& b = s->bytes;
    size_t pos = 0;
    while (pos + 4 <= b.size()) {
      const size_t length = static_cast<size_t>(b[pos]) << 24 | static_cast<size_t>(b[pos + 1]) << 16 |
                            static_cast<size_t>(b[pos + 2]) << 8 | b[pos + 3];
      pos += 4;
      if (pos + length > b.size()) break;
      Bytes nal(b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(pos + length));
      while (!nal.empty() && nal.back() == 0) nal.pop_back();
      nals.push_back(std::move(nal));
      pos += length;
    }
  }
  return nals;
}

size_t CountStartCodes(const uint8_t* data, size_t size, uint8_t code) {
  size_t count = 0;
  for (size_t i = 0; i + 4 <= size; ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == code) ++count;
  return count;
}

Bytes Joined(const std::vector<const Sample*>& samples) {
  Bytes joined;
  for (const Sample* s : samples) joined.insert(joined.end(), s->bytes.begin(), s->bytes.end());
  return joined;
}

// Where the joined video samples lie in the elementary stream, as a
// fraction of it, and whether they run from there to its end but for the
// last picture (which nothing completes). -1 when they are not a run.
struct VideoRun {
  double from = -1;
  bool toEnd = false;
  size_t pictures = 0;
};

VideoRun JudgeMpeg2Video(const Bytes& es, const std::vector<const Sample*>& samples) {
  VideoRun run;
  const Bytes joined = Joined(samples);
  if (joined.empty() || joined.size() > es.size()) return run;
  const auto at = std::search(es.begin(), es.end(), joined.begin(), joined.end());
  if (at == es.end()) return run;
  const size_t offset = static_cast<size_t>(at - es.begin());
  run.from = static_cast<double>(offset) / static_cast<double>(es.size());
  const size_t end = offset + joined.size();
  run.toEnd = CountStartCodes(es.data() + end, es.size() - end, 0x00) <= 1;
  run.pictures = CountStartCodes(joined.data(), joined.size(), 0x00);
  return run;
}

// HEVC samples are the stream's own Annex B bytes: a run of them, and what
// follows it is at most one access unit (one delimiter).
VideoRun JudgeHevcVideo(const Bytes& es, const std::vector<const Sample*>& samples) {
  constexpr uint8_t kDelimiter = 0x46;  // nal_unit_type 35
  VideoRun run;
  const Bytes joined = Joined(samples);
  if (joined.empty() || joined.size() > es.size()) return run;
  const auto at = std::search(es.begin(), es.end(), joined.begin(), joined.end());
  if (at == es.end()) return run;
  const size_t offset = static_cast<size_t>(at - es.begin());
  run.from = static_cast<double>(offset) / static_cast<double>(es.size());
  const size_t end = offset + joined.size();
  run.toEnd = CountStartCodes(es.data() + end, es.size() - end, kDelimiter) <= 1;
  run.pictures = CountStartCodes(joined.data(), joined.size(), kDelimiter);
  return run;
}

VideoRun JudgeH264Video(const Bytes& es, const std::vector<const Sample*>& samples) {
  VideoRun run;
  const std::vector<Bytes> reference = AnnexBNals(es);
  const std::vector<Bytes> nals = SampleNals(samples);
  if (nals.empty() || nals.size() > reference.size()) return run;
  for (size_t k = 0; k + nals.size() <= reference.size(); ++k) {
    if (!std::equal(nals.begin(), nals.end(), reference.begin() + static_cast<long>(k))) continue;
    run.from = static_cast<double>(k) / static_cast<double>(reference.size());
    size_t accessUnits = 0;
    for (size_t i = k + nals.size(); i < reference.size(); ++i)
      if (!reference[i].empty() && (reference[i][0] & 0x1F) == 9) ++accessUnits;
    run.toEnd = accessUnits <= 1;
    for (const Bytes& nal : nals)
      if (!nal.empty() && (nal[0] & 0x1F) == 9) ++run.pictures;
    break;
  }
  return run;
}

struct AudioRun {
  double from = -1;
  double share = 0;  // of the whole elementary stream
  double to = 0;
};

AudioRun JudgeAudio(const Bytes& es, const std::vector<const Sample*>& samples) {
  AudioRun run;
  const Bytes joined = Joined(samples);
  if (joined.empty() || joined.size() > es.size() || es.empty()) return run;
  const auto at = std::search(es.begin(), es.end(), joined.begin(), joined.end());
  if (at == es.end()) return run;
  const double size = static_cast<double>(es.size());
  run.from = static_cast<double>(at - es.begin()) / size;
  run.share = static_cast<double>(joined.size()) / size;
  run.to = run.from + run.share;
  return run;
}

std::vector<const Sample*> WithData(const std::vector<Sample>& samples, size_t from = 0) {
  std::vector<const Sample*> out;
  for (size_t i = from; i < samples.size(); ++i)
    if (!samples[i].bytes.empty()) out.push_back(&samples[i]);
  return out;
}

// Timed audio samples must rise strictly.
bool AudioTimesRise(const std::vector<const Sample*>& samples, std::string& why) {
  REFERENCE_TIME last = 0;
  bool first = true;
  size_t timed = 0;
  for (const Sample* s : samples) {
    if (!s->hasTime) continue;
    ++timed;
    if (!first && s->start <= last) {
      why = Format("%.4f s after %.4f s", static_cast<double>(s->start) / 1e7, static_cast<double>(last) / 1e7);
      return false;
    }
    first = false;
    last = s->start;
  }
  if (timed < 2) why = "fewer than two timed samples";
  return timed >= 2;
}

// Video comes in decoding order, so with B-pictures a time may be below
// the one before it; but no time may repeat, and once sorted the times must
// rise by whole frame periods (40 ms at 25 frames per second, to 1 ms).
bool VideoTimesRise(const std::vector<const Sample*>& samples, std::string& why) {
  std::vector<REFERENCE_TIME> times;
  for (const Sample* s : samples)
    if (s->hasTime) times.push_back(s->start);
  if (times.size() < 2) {
    why = "fewer than two timed samples";
    return false;
  }
  std::sort(times.begin(), times.end());
  for (size_t i = 1; i < times.size(); ++i) {
    const REFERENCE_TIME step = times[i] - times[i - 1];
    const REFERENCE_TIME frames = (step + 20 * kMs) / (40 * kMs);
    if (frames < 1 || std::llabs(step - frames * 40 * kMs) > kMs) {
      why = Format("step of %.4f s at %.4f s", static_cast<double>(step) / 1e7, static_cast<double>(times[i]) / 1e7);
      return false;
    }
  }
  return true;
}

REFERENCE_TIME FirstTime(const std::vector<const Sample*>& samples) {
  for (const Sample* s : samples)
    if (s->hasTime) return s->start;
  return -1;
}

// ---- Graph ------------------------------------------------------------------

struct Chain {
  IBaseFilter* grabberFilter = nullptr;
  ISampleGrabber* grabber = nullptr;
  IBaseFilter* renderer = nullptr;
  GrabberCallback* callback = nullptr;

  void Release() {
    if (grabber) grabber->SetCallback(nullptr, 0);
    SafeRelease(grabber);
    SafeRelease(grabberFilter);
    SafeRelease(renderer);
  }
};

IPin* FirstPin(IBaseFilter* filter, PIN_DIRECTION wanted) {
  IEnumPins* pins = nullptr;
  if (FAILED(filter->EnumPins(&pins)) || pins == nullptr) return nullptr;
  IPin* pin = nullptr;
  IPin* found = nullptr;
  while (found == nullptr && pins->Next(1, &pin, nullptr) == S_OK) {
    PIN_DIRECTION dir;
    if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == wanted) found = pin;
    else pin->Release();
  }
  pins->Release();
  return found;
}

HRESULT BuildChain(IGraphBuilder* graph, IPin* source, Chain& chain, const wchar_t* name) {
  HRESULT hr = CoCreateInstance(kClsidSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(&chain.grabberFilter));
  if (FAILED(hr)) return hr;
  hr = graph->AddFilter(chain.grabberFilter, name);
  if (FAILED(hr)) return hr;
  hr = chain.grabberFilter->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&chain.grabber));
  if (FAILED(hr)) return hr;
  chain.grabber->SetBufferSamples(FALSE);
  chain.grabber->SetOneShot(FALSE);
  hr = chain.grabber->SetCallback(chain.callback, 0);
  if (FAILED(hr)) return hr;
  hr = CoCreateInstance(kClsidNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        reinterpret_cast<void**>(&chain.renderer));
  if (FAILED(hr)) return hr;
  hr = graph->AddFilter(chain.renderer, (std::wstring(name) + L" renderer").c_str());
  if (FAILED(hr)) return hr;

  IPin* grabberIn = FirstPin(chain.grabberFilter, PINDIR_INPUT);
  IPin* grabberOut = FirstPin(chain.grabberFilter, PINDIR_OUTPUT);
  IPin* rendererIn = FirstPin(chain.renderer, PINDIR_INPUT);
  if (!grabberIn || !grabberOut || !rendererIn) hr = E_UNEXPECTED;
  if (SUCCEEDED(hr)) hr = graph->Connect(source, grabberIn);
  if (SUCCEEDED(hr)) hr = graph->Connect(grabberOut, rendererIn);
  SafeRelease(grabberIn);
  SafeRelease(grabberOut);
  SafeRelease(rendererIn);
  return hr;
}

void DrainEvents(IMediaEvent* events) {
  long code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) events->FreeEventParams(code, p1, p2);
}

// Runs the graph the way that works with every graph manager: old events
// drained, paused until every filter has finished pausing, then run (Run
// may answer S_FALSE while the graph completes the transition).
HRESULT RunGraph(IMediaControl* control, IMediaEvent* events, std::string& why) {
  DrainEvents(events);
  HRESULT hr = control->Pause();
  if (FAILED(hr)) {
    why = Format("Pause 0x%08lx", static_cast<unsigned long>(hr));
    return hr;
  }
  OAFilterState state = State_Stopped;
  const DWORD start = GetTickCount();
  do {
    hr = control->GetState(100, &state);
  } while (hr != S_OK && GetTickCount() - start < kStateWaitMs);
  if (hr != S_OK) {
    why = Format("GetState after Pause 0x%08lx", static_cast<unsigned long>(hr));
    return FAILED(hr) ? hr : E_FAIL;
  }
  hr = control->Run();
  if (FAILED(hr)) why = Format("Run 0x%08lx", static_cast<unsigned long>(hr));
  return hr;
}

// Waits for EC_COMPLETE; false on EC_ERRORABORT/EC_USERABORT or time-out.
bool WaitForComplete(IMediaEvent* events, DWORD timeoutMs, std::string& why) {
  const DWORD start = GetTickCount();
  std::string seen;
  while (GetTickCount() - start < timeoutMs) {
    long code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    // E_ABORT is a time-out, which can come early: wait on.
    if (events->GetEvent(&code, &p1, &p2, 100) != S_OK) continue;
    events->FreeEventParams(code, p1, p2);
    seen += Format(" 0x%lx", code);
    if (code == EC_COMPLETE) return true;
    if (code == EC_ERRORABORT || code == EC_USERABORT) {
      why = Format("event 0x%lx (0x%08lx)", code, static_cast<unsigned long>(p1));
      return false;
    }
  }
  why = "no EC_COMPLETE in time; events:" + (seen.empty() ? std::string(" none") : seen);
  return false;
}

bool WaitForSamples(GrabberCallback& a, size_t audioCount, GrabberCallback& v, size_t videoCount, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < timeoutMs) {
    if (a.CountWithData() >= audioCount && v.CountWithData() >= videoCount) return true;
    Sleep(20);
  }
  return false;
}

struct Case {
  std::string name;
  std::wstring ts;
  std::wstring videoEs;
  std::wstring audioEs;
  bool h264 = false;
  bool hevc = false;
};

VideoRun JudgeVideo(const Case& c, const Bytes& es, const std::vector<const Sample*>& samples) {
  if (c.hevc) return JudgeHevcVideo(es, samples);
  return c.h264 ? JudgeH264Video(es, samples) : JudgeMpeg2Video(es, samples);
}

// The filter's log of the day, kept beside it under the case's name.
void KeepLog(const std::string& name) {
  WCHAR data[MAX_PATH] = {0};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, data))) return;
  SYSTEMTIME now;
  GetLocalTime(&now);
  WCHAR log[MAX_PATH + 64];
  swprintf(log, MAX_PATH + 64, L"%ls\\Team Nestavo\\Nestavo\\Log\\Brisklet-%04d-%02d-%02d.Log", data, now.wYear,
           now.wMonth, now.wDay);
  std::wstring kept = std::wstring(data) + L"\\Team Nestavo\\Nestavo\\Log\\case-" +
                      std::wstring(name.begin(), name.end()) + L".log";
  CopyFileW(log, kept.c_str(), FALSE);
}

using CanUnloadFn = HRESULT(STDAPICALLTYPE*)();

// The filter's log of the day.
std::string LogText() {
  WCHAR data[MAX_PATH] = {0};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, data))) return std::string();
  SYSTEMTIME now;
  GetLocalTime(&now);
  WCHAR log[MAX_PATH + 64];
  swprintf(log, MAX_PATH + 64, L"%ls\\Team Nestavo\\Nestavo\\Log\\Brisklet-%04d-%02d-%02d.Log", data, now.wYear,
           now.wMonth, now.wDay);
  Bytes bytes;
  if (!ReadBytes(log, bytes)) return std::string();
  return std::string(bytes.begin(), bytes.end());
}

// The stop position lies within the duration: through the graph and on
// each pin it is the duration, until the host sets a stop.
void CheckStopPosition(const std::string& p, IMediaSeeking* graph, std::initializer_list<IPin*> pins) {
  LONGLONG duration = 0, stop = 0;
  HRESULT hr = graph->GetDuration(&duration);
  if (SUCCEEDED(hr)) hr = graph->GetStopPosition(&stop);
  Check(SUCCEEDED(hr) && duration > 0 && stop == duration, p + "graph's stop position is the duration",
        Format("HRESULT 0x%08lx, stop %.3f s, duration %.3f s", static_cast<unsigned long>(hr),
               static_cast<double>(stop) / 1e7, static_cast<double>(duration) / 1e7));
  bool all = true;
  std::string seen;
  for (IPin* pin : pins) {
    IMediaSeeking* s = nullptr;
    LONGLONG d = -1, st = -1;
    if (FAILED(pin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&s))) || s == nullptr ||
        FAILED(s->GetDuration(&d)) || FAILED(s->GetStopPosition(&st)) || d != duration || st != d)
      all = false;
    seen += Format(" %.3f/%.3f", static_cast<double>(st) / 1e7, static_cast<double>(d) / 1e7);
    SafeRelease(s);
  }
  Check(all, p + "each pin's stop position is its duration", "stop/duration:" + seen);
}

// Two audio streams of one type, switched back and forth while the graph
// runs. Every audio sample must be one whole PES of one of the streams,
// the samples between two switches one unbroken run of their stream, and
// the first sample of each new stream the one marked.
struct SwitchCase {
  std::string name;
  std::wstring ts;
  std::wstring audioEs[2];
  uint16_t pids[2] = {0, 0};
};

void PlaySwitchCase(const SwitchCase& c) {
  const std::string p = c.name + ": ";
  Bytes recorded, es[2];
  if (!Check(ReadBytes(c.ts, recorded) && ReadBytes(c.audioEs[0], es[0]) && ReadBytes(c.audioEs[1], es[1]) &&
                 !es[0].empty() && !es[1].empty(),
             p + "recording and elementary streams readable"))
    return;
  // The recording rewritten: the two PIDs alternate, counters in lock step.
  const std::wstring lockStep = c.ts + L".lock-step.ts";
  {
    const std::string rewritten =
        tsbuilder::InterleaveLockStep(std::string(recorded.begin(), recorded.end()), c.pids[0], c.pids[1]);
    std::ofstream out(lockStep.c_str(), std::ios::binary);
    out.write(rewritten.data(), static_cast<std::streamsize>(rewritten.size()));
    if (!Check(out.good(), p + "lock-step recording written")) return;
  }
  auto streamOf = [&](const Bytes& piece) {
    const bool in0 = std::search(es[0].begin(), es[0].end(), piece.begin(), piece.end()) != es[0].end();
    const bool in1 = std::search(es[1].begin(), es[1].end(), piece.begin(), piece.end()) != es[1].end();
    return in0 == in1 ? -1 : in0 ? 0 : 1;
  };

  std::atomic<int> epoch{0};
  GrabberCallback audioCallback(&epoch), videoCallback(&epoch);
  Chain audio, video;
  audio.callback = &audioCallback;
  video.callback = &videoCallback;
  IGraphBuilder* graph = nullptr;
  IMediaControl* control = nullptr;
  IMediaEvent* events = nullptr;
  IMediaSeeking* seeking = nullptr;
  IBaseFilter* filter = nullptr;
  IFileSourceFilter* source = nullptr;
  IAMStreamSelect* select = nullptr;
  IPin* audioPin = nullptr;
  IPin* videoPin = nullptr;
  std::string why;
  auto cleanUp = [&] {
    if (control) control->Stop();
    SafeRelease(audioPin);
    SafeRelease(videoPin);
    SafeRelease(select);
    SafeRelease(source);
    SafeRelease(filter);
    audio.Release();
    video.Release();
    SafeRelease(seeking);
    SafeRelease(events);
    SafeRelease(control);
    SafeRelease(graph);
  };

  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(&graph));
  if (!CheckHr(hr, p + "system filter graph created")) return cleanUp();
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
  graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking));
  hr = CoCreateInstance(CLSID_BriskletFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        reinterpret_cast<void**>(&filter));
  if (!CheckHr(hr, p + "filter created")) return cleanUp();
  graph->AddFilter(filter, L"Nestavo File Reader");
  filter->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&source));
  filter->QueryInterface(IID_IAMStreamSelect, reinterpret_cast<void**>(&select));
  if (!Check(control && events && seeking && source && select, p + "graph and filter interfaces")) return cleanUp();
  if (!CheckHr(source->Load(lockStep.c_str(), nullptr), p + "Load")) return cleanUp();

  // What a front end reads to offer the languages.
  {
    DWORD count = 0;
    hr = select->Count(&count);
    std::string names;
    bool mpegAudio = true;
    for (LONG i = 0; SUCCEEDED(hr) && i < static_cast<LONG>(count); ++i) {
      AM_MEDIA_TYPE* type = nullptr;
      LPWSTR name = nullptr;
      if (FAILED(select->Info(i, &type, nullptr, nullptr, nullptr, &name, nullptr, nullptr))) continue;
      names += (names.empty() ? "" : ",") + (name ? Narrow(name) : std::string());
      if (!type || type->majortype != MEDIATYPE_Audio) mpegAudio = false;
      if (type) {
        if (type->pbFormat) CoTaskMemFree(type->pbFormat);
        CoTaskMemFree(type);
      }
      if (name) CoTaskMemFree(name);
    }
    Check(SUCCEEDED(hr) && count == 2 && names == "deu,eng" && mpegAudio,
          p + "IAMStreamSelect counts two audio streams and names their languages",
          Format("%lu: %s", static_cast<unsigned long>(count), names.c_str()));
  }
  // As a front end answers the filter's request to choose.
  CheckHr(select->Enable(0, AMSTREAMSELECTENABLE_ENABLE), p + "Enable stream 0 after Load");

  {
    IEnumPins* pins = nullptr;
    if (SUCCEEDED(filter->EnumPins(&pins)) && pins) {
      IPin* pin = nullptr;
      while (pins->Next(1, &pin, nullptr) == S_OK) {
        PIN_INFO info{};
        if (SUCCEEDED(pin->QueryPinInfo(&info))) {
          if (std::wstring(info.achName) == L"Audio") (audioPin = pin)->AddRef();
          if (std::wstring(info.achName) == L"Video") (videoPin = pin)->AddRef();
          if (info.pFilter) info.pFilter->Release();
        }
        pin->Release();
      }
      pins->Release();
    }
  }
  if (!Check(audioPin && videoPin, p + "audio and video pins")) return cleanUp();
  if (!CheckHr(BuildChain(graph, audioPin, audio, L"Audio grabber"), p + "audio pin connected")) return cleanUp();
  if (!CheckHr(BuildChain(graph, videoPin, video, L"Video grabber"), p + "video pin connected")) return cleanUp();
  CheckStopPosition(p, seeking, {audioPin, videoPin});

  hr = RunGraph(control, events, why);
  if (!Check(SUCCEEDED(hr), p + "run starts", why)) return cleanUp();
  Check(WaitForSamples(audioCallback, 4, videoCallback, 10, 10000), p + "audio and video delivered before a switch");

  // Each switch once the previous one has reached the grabber.
  constexpr int kSwitches = 6;
  int switched = 0;
  for (int k = 1; k <= kSwitches; ++k) {
    const int wanted = k % 2;
    if (FAILED(select->Enable(wanted, AMSTREAMSELECTENABLE_ENABLE))) break;
    DWORD flags = 0;
    if (FAILED(select->Info(wanted, nullptr, &flags, nullptr, nullptr, nullptr, nullptr, nullptr)) ||
        flags != AMSTREAMSELECTINFO_EXCLUSIVE)
      break;
    bool arrived = false;
    const DWORD start = GetTickCount();
    while (!arrived && GetTickCount() - start < 10000) {
      Sleep(20);
      const std::vector<Sample> a = audioCallback.Samples();
      for (auto s = a.rbegin(); s != a.rend(); ++s) {
        if (s->bytes.empty()) continue;
        arrived = streamOf(s->bytes) == wanted;
        break;
      }
    }
    if (!arrived) break;
    switched = k;
  }
  Check(switched == kSwitches, p + "Enable while running: each switch reaches the renderer, flagged exclusive",
        Format("%d of %d switches", switched, kSwitches));
  Check(WaitForComplete(events, kCompleteWaitMs, why), p + "run reaches EC_COMPLETE after the switches", why);
  CheckHr(control->Stop(), p + "Stop");

  // The samples cut into runs of one stream.
  struct StreamRun {
    int stream;
    Bytes bytes;
  };
  std::vector<StreamRun> runs;
  size_t unassigned = 0, wrongMarks = 0;
  const std::vector<Sample> delivered = audioCallback.Samples();
  for (const Sample* s : WithData(delivered)) {
    const int stream = streamOf(s->bytes);
    if (stream < 0) {
      ++unassigned;
      continue;
    }
    const bool newRun = runs.empty() || runs.back().stream != stream;
    if (s->discontinuity != newRun) ++wrongMarks;
    if (newRun) runs.push_back({stream, {}});
    runs.back().bytes.insert(runs.back().bytes.end(), s->bytes.begin(), s->bytes.end());
  }
  Check(unassigned == 0, p + "every audio sample is one whole PES of one stream",
        Format("%u samples of neither stream", static_cast<unsigned>(unassigned)));
  Check(wrongMarks == 0, p + "the first sample of each new stream is the discontinuity, and only it",
        Format("%u samples marked wrongly", static_cast<unsigned>(wrongMarks)));
  size_t broken = 0;
  for (const StreamRun& run : runs) {
    const Bytes& all = es[run.stream];
    if (std::search(all.begin(), all.end(), run.bytes.begin(), run.bytes.end()) == all.end()) ++broken;
  }
  Check(runs.size() == kSwitches + 1 && broken == 0,
        p + "between two switches the audio is one unbroken run of its stream",
        Format("%u runs, %u broken", static_cast<unsigned>(runs.size()), static_cast<unsigned>(broken)));
  cleanUp();
  DeleteFileW(lockStep.c_str());
  KeepLog(c.name);
}

void PlayCase(const Case& c) {
  const std::string p = c.name + ": ";
  Bytes videoEs, audioEs;
  if (!Check(ReadBytes(c.videoEs, videoEs) && ReadBytes(c.audioEs, audioEs) && !videoEs.empty() && !audioEs.empty(),
             p + "elementary streams readable"))
    return;

  std::atomic<int> epoch{0};
  GrabberCallback audioCallback(&epoch), videoCallback(&epoch);
  Chain audio, video;
  audio.callback = &audioCallback;
  video.callback = &videoCallback;
  IGraphBuilder* graph = nullptr;
  IMediaControl* control = nullptr;
  IMediaEvent* events = nullptr;
  IMediaSeeking* seeking = nullptr;
  IBaseFilter* filter = nullptr;
  IFileSourceFilter* source = nullptr;
  IPin* audioPin = nullptr;
  IPin* videoPin = nullptr;
  std::string why;

  auto cleanUp = [&] {
    if (control) control->Stop();
    SafeRelease(audioPin);
    SafeRelease(videoPin);
    SafeRelease(source);
    SafeRelease(filter);
    audio.Release();
    video.Release();
    SafeRelease(seeking);
    SafeRelease(events);
    SafeRelease(control);
    SafeRelease(graph);
  };

  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(&graph));
  if (!CheckHr(hr, p + "system filter graph created")) return cleanUp();
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
  graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking));
  if (!Check(control && events && seeking, p + "graph control, event and seeking interfaces")) return cleanUp();

  hr = CoCreateInstance(CLSID_BriskletFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        reinterpret_cast<void**>(&filter));
  if (!CheckHr(hr, p + "filter created by its class id")) return cleanUp();
  if (!CheckHr(graph->AddFilter(filter, L"Nestavo File Reader"), p + "filter added to the graph")) return cleanUp();
  hr = filter->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&source));
  if (!CheckHr(hr, p + "IFileSourceFilter")) return cleanUp();
  hr = source->Load(c.ts.c_str(), nullptr);
  if (!CheckHr(hr, p + "Load")) return cleanUp();
  LPOLESTR current = nullptr;
  AM_MEDIA_TYPE currentType{};
  hr = source->GetCurFile(&current, &currentType);
  Check(SUCCEEDED(hr) && current && c.ts == current, p + "GetCurFile names the loaded file");
  if (current) CoTaskMemFree(current);
  if (currentType.pbFormat) CoTaskMemFree(currentType.pbFormat);
  if (currentType.pUnk) currentType.pUnk->Release();

  // Pins: three outputs, in order.
  {
    IEnumPins* pins = nullptr;
    std::vector<std::wstring> names;
    bool allOutputs = true;
    if (SUCCEEDED(filter->EnumPins(&pins)) && pins) {
      IPin* pin = nullptr;
      while (pins->Next(1, &pin, nullptr) == S_OK) {
        PIN_INFO info{};
        if (SUCCEEDED(pin->QueryPinInfo(&info))) {
          names.push_back(info.achName);
          if (info.dir != PINDIR_OUTPUT) allOutputs = false;
          if (info.pFilter) info.pFilter->Release();
          if (names.back() == L"Audio") {
            audioPin = pin;
            audioPin->AddRef();
          }
          if (names.back() == L"Video") {
            videoPin = pin;
            videoPin->AddRef();
          }
        }
        pin->Release();
      }
      pins->Release();
    }
    Check(names == std::vector<std::wstring>{L"Audio", L"Video", L"Subtitle"} && allOutputs,
          p + "output pins Audio, Video, Subtitle");
  }
  if (!audioPin || !videoPin) return cleanUp();

  hr = BuildChain(graph, audioPin, audio, L"Audio grabber");
  if (!CheckHr(hr, p + "audio pin connected through a Sample Grabber to a Null Renderer")) return cleanUp();
  hr = BuildChain(graph, videoPin, video, L"Video grabber");
  if (!CheckHr(hr, p + "video pin connected through a Sample Grabber to a Null Renderer")) return cleanUp();
  {
    AM_MEDIA_TYPE a{}, v{};
    const bool ok = SUCCEEDED(audioPin->ConnectionMediaType(&a)) && SUCCEEDED(videoPin->ConnectionMediaType(&v)) &&
                    a.majortype == MEDIATYPE_Audio && v.majortype == MEDIATYPE_Video &&
                    v.subtype == (c.h264   ? BRISKLET_MEDIASUBTYPE_AVC1
                                  : c.hevc ? BRISKLET_MEDIASUBTYPE_HEVC
                                           : MEDIASUBTYPE_MPEG2_VIDEO);
    Check(ok, p + "connection media types");
    for (AM_MEDIA_TYPE* t : {&a, &v}) {
      if (t->pbFormat) CoTaskMemFree(t->pbFormat);
      if (t->pUnk) t->pUnk->Release();
    }
  }

  // The duration through the graph's own IMediaSeeking.
  LONGLONG duration = 0;
  hr = seeking->GetDuration(&duration);
  Check(SUCCEEDED(hr) && duration > 5000 * kMs && duration < 7000 * kMs, p + "graph's IMediaSeeking duration",
        Format("HRESULT 0x%08lx, %.3f s", static_cast<unsigned long>(hr), static_cast<double>(duration) / 1e7));
  CheckStopPosition(p, seeking, {audioPin, videoPin});

  // A run from the start of the recording to its end: every picture, the
  // audio, rising times.
  auto judgeWholeRun = [&](const std::string& run) {
    const std::vector<Sample> a = audioCallback.Samples();
    const std::vector<Sample> v = videoCallback.Samples();
    const auto aData = WithData(a);
    const auto vData = WithData(v);
    const VideoRun vr = JudgeVideo(c, videoEs, vData);
    Check(vr.from == 0 && vr.toEnd, p + run + ": every picture, bytes equal the video elementary stream",
          Format("%u samples, run from %.3f, to end %d", static_cast<unsigned>(vData.size()), vr.from, vr.toEnd ? 1 : 0));
    // Audio that starts before the first picture is dropped (the run's
    // compensation starts at the first picture), so the run may begin a
    // little into the stream.
    const AudioRun ar = JudgeAudio(audioEs, aData);
    Check(ar.from >= 0 && ar.from < 0.1 && ar.share > 0.8,
          p + run + ": audio bytes are a run of the audio elementary stream from its start",
          Format("%u samples, run from %.3f, share %.3f", static_cast<unsigned>(aData.size()), ar.from, ar.share));
    Check(AudioTimesRise(aData, why), p + run + ": audio times rise", why);
    Check(VideoTimesRise(vData, why), p + run + ": video times rise by whole frames", why);
    Check(!aData.empty() && aData.front()->discontinuity && !vData.empty() && vData.front()->discontinuity,
          p + run + ": the first samples are discontinuities");
    // The grabbers offer no allocator, so the pins made the system's own.
    Check(!aData.empty() && !vData.empty() && std::all_of(aData.begin(), aData.end(), [](const Sample* x) { return x->sample2; }) &&
              std::all_of(vData.begin(), vData.end(), [](const Sample* x) { return x->sample2; }),
          p + run + ": samples come from the system's memory allocator");
  };

  // First run: the whole recording.
  hr = RunGraph(control, events, why);
  if (!Check(SUCCEEDED(hr), p + "first run starts", why)) return cleanUp();
  Check(WaitForComplete(events, kCompleteWaitMs, why), p + "first run reaches EC_COMPLETE", why);
  {
    // The graph counts its position up to the stop position.
    LONGLONG at = -1;
    hr = seeking->GetCurrentPosition(&at);
    Check(SUCCEEDED(hr) && at > duration / 2 && at <= duration,
          p + "at the end of the first run the graph's position lies within the duration",
          Format("HRESULT 0x%08lx, %.3f s of %.3f s", static_cast<unsigned long>(hr), static_cast<double>(at) / 1e7,
                 static_cast<double>(duration) / 1e7));
  }
  CheckHr(control->Stop(), p + "Stop after the first run");
  judgeWholeRun("first run");

  // Second run: a seek while stopped, after the end of the first run,
  // moves the source; then a seek while running.
  audioCallback.Clear();
  videoCallback.Clear();
  const REFERENCE_TIME restartAt = 1000 * kMs;
  LONGLONG position = restartAt;
  CheckHr(seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
          p + "SetPositions to 1 s while stopped");
  hr = RunGraph(control, events, why);
  if (!Check(SUCCEEDED(hr), p + "second run starts", why)) return cleanUp();
  Check(WaitForSamples(audioCallback, 2, videoCallback, 10, 10000), p + "second run delivers before the seek");
  Sleep(300);
  const REFERENCE_TIME target = duration * 6 / 10;
  epoch = 1;
  position = target;
  hr = seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  epoch = 2;
  CheckHr(hr, p + "SetPositions while running");
  Check(WaitForComplete(events, kCompleteWaitMs, why), p + "second run reaches EC_COMPLETE after the seek", why);
  CheckHr(control->Stop(), p + "Stop after the second run");
  {
    const std::vector<Sample> a = audioCallback.Samples();
    const std::vector<Sample> v = videoCallback.Samples();
    // Before the seek: the recording from 1 s on.
    std::vector<Sample> aBefore, vBefore;
    for (const Sample& s : a)
      if (s.epoch == 0) aBefore.push_back(s);
    for (const Sample& s : v)
      if (s.epoch == 0) vBefore.push_back(s);
    const double restartShare = static_cast<double>(restartAt) / static_cast<double>(duration);
    const VideoRun vb = JudgeVideo(c, videoEs, WithData(vBefore));
    const AudioRun ab = JudgeAudio(audioEs, WithData(aBefore));
    Check(vb.from > restartShare - kEarlier && vb.from < restartShare + kLater && ab.from > restartShare - kEarlier &&
              ab.from < restartShare + kLater,
          p + "second run starts where the seek while stopped put it",
          Format("wanted about %.3f: video from %.3f, audio from %.3f", restartShare, vb.from, ab.from));

    // After the seek: from the last restart (a discontinuity with data)
    // that came once SetPositions had begun.
    auto restart = [](const std::vector<Sample>& samples) {
      size_t at = samples.size();
      for (size_t i = 0; i < samples.size(); ++i)
        if (samples[i].epoch > 0 && samples[i].discontinuity && !samples[i].bytes.empty()) at = i;
      return at;
    };
    const size_t aAt = restart(a), vAt = restart(v);
    Check(aAt < a.size() && vAt < v.size(), p + "after the seek: audio and video restart with a discontinuity");
    const auto aAfter = WithData(a, aAt);
    const auto vAfter = WithData(v, vAt);
    const double wanted = static_cast<double>(target) / static_cast<double>(duration);
    const VideoRun va = JudgeVideo(c, videoEs, vAfter);
    // The seek lands on the last key frame at or before the target: video
    // may begin up to a group of pictures earlier.
    Check(va.from > wanted - kKeyFrameEarlier && va.from < wanted + kLater && va.toEnd,
          p + "after the seek: video bytes run from the new place to the end",
          Format("wanted about %.3f, run from %.3f, to end %d, %u samples", wanted, va.from, va.toEnd ? 1 : 0,
                 static_cast<unsigned>(vAfter.size())));
    const AudioRun aa = JudgeAudio(audioEs, aAfter);
    Check(aa.from > wanted - kEarlier && aa.from < wanted + kLater && aa.to > 0.9,
          p + "after the seek: audio bytes run from the new place on",
          Format("wanted about %.3f, run from %.3f to %.3f", wanted, aa.from, aa.to));
    Check(AudioTimesRise(aAfter, why), p + "after the seek: audio times rise", why);
    Check(VideoTimesRise(vAfter, why), p + "after the seek: video times rise by whole frames", why);
    // A new segment starts at the new position, so times start near 0 again:
    // audio with the frame the start falls into (less than a frame before
    // 0), video with the key frame before it.
    const REFERENCE_TIME firstAudio = FirstTime(aAfter), firstVideo = FirstTime(vAfter);
    Check(firstAudio > -100 * kMs && firstAudio < 1000 * kMs && firstVideo > -1000 * kMs && firstVideo < 1000 * kMs,
          p + "after the seek: times start again near the segment start",
          Format("audio %.3f s, video %.3f s", static_cast<double>(firstAudio) / 1e7,
                 static_cast<double>(firstVideo) / 1e7));
  }

  // Third run: back to the start, the whole recording again.
  audioCallback.Clear();
  videoCallback.Clear();
  position = 0;
  CheckHr(seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
          p + "SetPositions to 0 while stopped");
  hr = RunGraph(control, events, why);
  if (!Check(SUCCEEDED(hr), p + "third run starts", why)) return cleanUp();
  Check(WaitForComplete(events, kCompleteWaitMs, why), p + "third run reaches EC_COMPLETE", why);
  CheckHr(control->Stop(), p + "Stop after the third run");
  judgeWholeRun("third run");

  // Stream selection through the system's interface.
  {
    IAMStreamSelect* select = nullptr;
    DWORD streams = 0;
    hr = filter->QueryInterface(IID_IAMStreamSelect, reinterpret_cast<void**>(&select));
    if (SUCCEEDED(hr) && select) hr = select->Count(&streams);
    Check(SUCCEEDED(hr) && streams == 1, p + "IAMStreamSelect counts one audio stream",
          Format("HRESULT 0x%08lx, %lu", static_cast<unsigned long>(hr), static_cast<unsigned long>(streams)));
    SafeRelease(select);
  }

  // Releasing the graph releases the filter, and the module can go.
  HMODULE module = GetModuleHandleW(L"brisklet.dll");
  auto canUnload = module ? reinterpret_cast<CanUnloadFn>(
                                reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")))
                          : nullptr;
  Check(canUnload && canUnload() == S_FALSE, p + "DllCanUnloadNow is S_FALSE while the filter lives");
  cleanUp();
  Check(canUnload && canUnload() == S_OK, p + "DllCanUnloadNow is S_OK once the graph is released");
  CoFreeUnusedLibrariesEx(0, 0);
  Check(GetModuleHandleW(L"brisklet.dll") == nullptr, p + "the module unloads once the graph is released");
  KeepLog(c.name);
}

// ---- RTSP -------------------------------------------------------------------

struct RtspCase {
  std::string name;
  bool h264 = false;
  bool hevc = false;
  std::wstring recording;       // address of a finished recording
  std::wstring recordingVideo;  // what the Linux build's extract wrote for it
  double seekSeconds = 0;
  std::wstring seekVideo;  // what extract --from seekSeconds wrote
  std::wstring live;       // address of a live stream
  std::wstring liveEs;     // the video elementary stream of the file it loops
  std::wstring liveVideo;  // what extract wrote for the live address
};

// The delivered video equals the reference byte for byte, but for the last
// picture, which only one of the two may hold (nothing completes it).
bool EqualButLastPicture(const RtspCase& c, const std::vector<const Sample*>& samples, const Bytes& reference,
                         std::string& why) {
  if (c.h264) {
    const std::vector<Bytes> got = SampleNals(samples);
    const std::vector<Bytes> want = AnnexBNals(reference);
    const std::vector<Bytes>& shorter = got.size() <= want.size() ? got : want;
    const std::vector<Bytes>& longer = got.size() <= want.size() ? want : got;
    size_t same = 0;
    while (same < shorter.size() && shorter[same] == longer[same]) ++same;
    size_t accessUnits = 0;
    for (size_t i = same; i < longer.size(); ++i)
      if (!longer[i].empty() && (longer[i][0] & 0x1F) == 9) ++accessUnits;
    why = Format("%u NAL units delivered, %u in the reference, the first %u equal, %u access units apart",
                 static_cast<unsigned>(got.size()), static_cast<unsigned>(want.size()), static_cast<unsigned>(same),
                 static_cast<unsigned>(accessUnits));
    return !shorter.empty() && same == shorter.size() && accessUnits <= 1;
  }
  const Bytes got = Joined(samples);
  const Bytes& shorter = got.size() <= reference.size() ? got : reference;
  const Bytes& longer = got.size() <= reference.size() ? reference : got;
  const auto differ = std::mismatch(shorter.begin(), shorter.end(), longer.begin());
  const size_t same = static_cast<size_t>(differ.first - shorter.begin());
  // Pictures by their start codes: MPEG-2 picture headers, HEVC access unit
  // delimiters.
  const size_t pictures = CountStartCodes(longer.data() + same, longer.size() - same, c.hevc ? 0x46 : 0x00);
  why = Format("%u bytes delivered, %u in the reference, the first %u equal, %u pictures apart",
               static_cast<unsigned>(got.size()), static_cast<unsigned>(reference.size()),
               static_cast<unsigned>(same), static_cast<unsigned>(pictures));
  return !shorter.empty() && same == shorter.size() && pictures <= 1;
}

// A graph of the system's filter graph manager with the filter, its audio
// and video pins each through a Sample Grabber to a Null Renderer.
struct RtspGraph {
  std::atomic<int> epoch{0};
  GrabberCallback audioCallback{&epoch}, videoCallback{&epoch};
  Chain audio, video;
  IGraphBuilder* graph = nullptr;
  IMediaControl* control = nullptr;
  IMediaEvent* events = nullptr;
  IMediaSeeking* seeking = nullptr;
  IBaseFilter* filter = nullptr;
  IFileSourceFilter* source = nullptr;
  IPin* audioPin = nullptr;
  IPin* videoPin = nullptr;

  RtspGraph() {
    audio.callback = &audioCallback;
    video.callback = &videoCallback;
  }
  ~RtspGraph() {
    if (control) control->Stop();
    SafeRelease(audioPin);
    SafeRelease(videoPin);
    SafeRelease(source);
    SafeRelease(filter);
    audio.Release();
    video.Release();
    SafeRelease(seeking);
    SafeRelease(events);
    SafeRelease(control);
    SafeRelease(graph);
  }

  // Loads `address` and connects the pins; the checks are named after `p`.
  bool Open(const std::wstring& address, const std::string& p) {
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  reinterpret_cast<void**>(&graph));
    if (!CheckHr(hr, p + "system filter graph created")) return false;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
    graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking));
    if (!Check(control && events && seeking, p + "graph control, event and seeking interfaces")) return false;
    hr = CoCreateInstance(CLSID_BriskletFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          reinterpret_cast<void**>(&filter));
    if (FAILED(hr) || FAILED(graph->AddFilter(filter, L"Nestavo File Reader")) ||
        FAILED(filter->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&source)))) {
      return Check(false, p + "filter created and added to the graph");
    }
    if (!CheckHr(source->Load(address.c_str(), nullptr), p + "Load of the address")) return false;
    audioPin = PinNamed(L"Audio");
    videoPin = PinNamed(L"Video");
    if (!Check(audioPin && videoPin, p + "audio and video pins")) return false;
    hr = BuildChain(graph, audioPin, audio, L"Audio grabber");
    if (SUCCEEDED(hr)) hr = BuildChain(graph, videoPin, video, L"Video grabber");
    return CheckHr(hr, p + "pins connected through Sample Grabbers to Null Renderers");
  }

  IPin* PinNamed(const wchar_t* name) {
    IPin* found = nullptr;
    if (FAILED(filter->FindPin(name, &found))) return nullptr;
    return found;
  }
};

void PlayRtspCase(const RtspCase& c) {
  const std::string p = "rtsp " + c.name + ": ";
  Bytes recordingVideo, seekVideo, liveEs, liveVideo;
  if (!Check(ReadBytes(c.recordingVideo, recordingVideo) && ReadBytes(c.seekVideo, seekVideo) &&
                 ReadBytes(c.liveEs, liveEs) && ReadBytes(c.liveVideo, liveVideo) && !recordingVideo.empty() &&
                 !seekVideo.empty() && !liveEs.empty() && !liveVideo.empty(),
             p + "the Linux build's extracts are readable"))
    return;
  std::string why;
  {
    RtspGraph g;
    if (!g.Open(c.recording, p + "recording: ")) return;
    // The whole recording, as the server sends it.
    HRESULT hr = RunGraph(g.control, g.events, why);
    if (!Check(SUCCEEDED(hr), p + "recording: run starts", why)) return;
    Check(WaitForComplete(g.events, kCompleteWaitMs, why), p + "recording: run reaches EC_COMPLETE", why);
    CheckHr(g.control->Stop(), p + "recording: Stop");
    const std::vector<Sample> v = g.videoCallback.Samples();
    Check(EqualButLastPicture(c, WithData(v), recordingVideo, why),
          p + "recording: video equals the Linux build's extract byte for byte but the last picture", why);
    Check(VideoTimesRise(WithData(v), why), p + "recording: video times rise by whole frames", why);
  }
  KeepLog("rtsp-" + c.name + "-recording");
  CoFreeUnusedLibrariesEx(0, 0);
  {
    // A seek by NPT before the run, as `extract --from` makes it: the run
    // asks the server for the stream from that position on.
    RtspGraph g;
    if (!g.Open(c.recording, p + "seek: ")) return;
    LONGLONG position = static_cast<LONGLONG>(c.seekSeconds * 1e7);
    CheckHr(g.seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
            p + Format("SetPositions to %.1f s while stopped", c.seekSeconds));
    const HRESULT hr = RunGraph(g.control, g.events, why);
    if (!Check(SUCCEEDED(hr), p + "run after the seek starts", why)) return;
    Check(WaitForComplete(g.events, kCompleteWaitMs, why), p + "run after the seek reaches EC_COMPLETE", why);
    CheckHr(g.control->Stop(), p + "Stop after the seek");
    const std::vector<Sample> v = g.videoCallback.Samples();
    Check(EqualButLastPicture(c, WithData(v), seekVideo, why),
          p + "after the seek: video equals the Linux build's extract --from byte for byte but the last picture", why);
  }
  KeepLog("rtsp-" + c.name + "-seek");
  CoFreeUnusedLibrariesEx(0, 0);
  {
    // Live TV: a stretch of the looped file from wherever the server is.
    // The Linux build's session saw another stretch of it, so each is
    // judged as a run of the same elementary stream.
    RtspGraph g;
    if (!g.Open(c.live, p + "live: ")) return;
    const HRESULT hr = RunGraph(g.control, g.events, why);
    if (!Check(SUCCEEDED(hr), p + "live: run starts", why)) return;
    Check(WaitForSamples(g.audioCallback, 10, g.videoCallback, 75, 30000), p + "live: 3 s of audio and video arrive");
    CheckHr(g.control->Stop(), p + "live: Stop");
    const std::vector<Sample> v = g.videoCallback.Samples();
    Case kind;
    kind.h264 = c.h264;
    kind.hevc = c.hevc;
    const VideoRun run = JudgeVideo(kind, liveEs, WithData(v));
    Check(run.from >= 0 && run.pictures >= 50, p + "live: video bytes are a run of the looped file's video",
          Format("run from %.3f, %u pictures", run.from, static_cast<unsigned>(run.pictures)));
    Check(VideoTimesRise(WithData(v), why), p + "live: video times rise by whole frames", why);
    Sample fromLinux;
    if (c.h264) {
      // The Linux extract is Annex B; the judge reads the filter's form.
      for (const Bytes& nal : AnnexBNals(liveVideo)) {
        const uint32_t n = static_cast<uint32_t>(nal.size());
        const uint8_t length[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                   static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        fromLinux.bytes.insert(fromLinux.bytes.end(), length, length + 4);
        fromLinux.bytes.insert(fromLinux.bytes.end(), nal.begin(), nal.end());
      }
    } else {
      fromLinux.bytes = liveVideo;
    }
    const VideoRun linuxRun = JudgeVideo(kind, liveEs, {&fromLinux});
    Check(linuxRun.from >= 0 && linuxRun.pictures >= 50,
          p + "live: the Linux build's extract is a run of the same video",
          Format("run from %.3f, %u pictures", linuxRun.from, static_cast<unsigned>(linuxRun.pictures)));
  }
  CoFreeUnusedLibrariesEx(0, 0);
  KeepLog("rtsp-" + c.name + "-live");
}

// Loading a source that cannot be opened fails cleanly: an RTSP server
// that refuses the connection (nothing listens on port 1), named directly or
// by a .tsp file, and a .tsp file that is not there.
void CheckUnopenableSources() {
  struct Source {
    const wchar_t* name;
    const char* what;
  };
  // A .tsp file: 100 bytes that are skipped, then the address.
  WCHAR folder[MAX_PATH] = {0};
  GetTempPathW(MAX_PATH, folder);
  const std::wstring tsp = std::wstring(folder) + L"brisklet-wintest.tsp";
  {
    std::ofstream out(tsp.c_str(), std::ios::binary);
    out << std::string(100, ' ') << "rtsp://127.0.0.1:1/stream";
  }
  const std::wstring missingTsp = std::wstring(folder) + L"brisklet-wintest-missing.tsp";
  const Source sources[] = {
      {L"rtsp://127.0.0.1:1/stream", "Load of an rtsp:// address whose server refuses the connection fails with E_FAIL"},
      {tsp.c_str(), "Load of a .tsp file naming a server that refuses the connection fails with E_FAIL"},
      {missingTsp.c_str(), "Load of a missing .tsp file fails with E_FAIL"},
  };
  std::string refusedLog;
  for (const Source& s : sources) {
    IBaseFilter* filter = nullptr;
    IFileSourceFilter* source = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_BriskletFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  reinterpret_cast<void**>(&filter));
    if (SUCCEEDED(hr)) hr = filter->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&source));
    const DWORD started = GetTickCount();
    const HRESULT load = source ? source->Load(s.name, nullptr) : hr;
    Check(source && load == E_FAIL, s.what,
          Format("HRESULT 0x%08lx after %lu ms", static_cast<unsigned long>(load),
                 static_cast<unsigned long>(GetTickCount() - started)));
    // Each filter starts the day's log anew: read it while it is this one's.
    if (&s == &sources[0]) refusedLog = LogText();
    SafeRelease(source);
    SafeRelease(filter);
  }
  // The refusal reaches the log with the address and curl's reason.
  const std::string& log = refusedLog;
  const size_t failed = log.find("Failed to get a SDP description from URL rtsp://127.0.0.1:1/stream ");
  const size_t end = failed == std::string::npos ? failed : log.find_first_of("\r\n", failed);
  const std::string line = failed == std::string::npos ? std::string() : log.substr(failed, end - failed);
  Check(line.find("connection refused") != std::string::npos,
        "a refused connection is logged with the address and the reason \"connection refused\"",
        line.empty() ? "no such log line" : line);
  {
    IBaseFilter* filter = nullptr;
    IAMFilterMiscFlags* flags = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_BriskletFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  reinterpret_cast<void**>(&filter));
    if (SUCCEEDED(hr)) hr = filter->QueryInterface(IID_IAMFilterMiscFlags, reinterpret_cast<void**>(&flags));
    Check(flags && flags->GetMiscFlags() == AM_FILTER_MISC_FLAGS_IS_SOURCE, "IAMFilterMiscFlags says source");
    IMediaSeeking* seeking = nullptr;
    hr = filter ? filter->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)) : E_FAIL;
    Check(hr == E_NOINTERFACE, "no IMediaSeeking on the filter before a pin is connected",
          Format("HRESULT 0x%08lx", static_cast<unsigned long>(hr)));
    SafeRelease(seeking);
    SafeRelease(flags);
    SafeRelease(filter);
  }
  DeleteFileW(tsp.c_str());
  CoFreeUnusedLibrariesEx(0, 0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: brisklet_wintest registered CASE... | switch NAME TS AUDIO0 AUDIO1 PID0 PID1 | "
                         "rtsp RTSPCASE... | unregistered\n");
    return 2;
  }
  const std::wstring mode = argv[1];
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) {
    std::printf("FAIL COM initialisation: 0x%08lx\nDONE 0 passed, 1 failed\n", static_cast<unsigned long>(hr));
    return 1;
  }
  if (mode == L"registered") {
    CheckRegistered();
    CheckUnopenableSources();
    for (int i = 2; i + 5 <= argc; i += 5) {
      Case c;
      c.name = Narrow(argv[i]);
      c.ts = argv[i + 1];
      c.videoEs = argv[i + 2];
      c.audioEs = argv[i + 3];
      c.h264 = std::wstring(argv[i + 4]) == L"h264";
      c.hevc = std::wstring(argv[i + 4]) == L"hevc";
      PlayCase(c);
    }
  } else if (mode == L"switch" && argc == 8) {
    SwitchCase c;
    c.name = Narrow(argv[2]);
    c.ts = argv[3];
    c.audioEs[0] = argv[4];
    c.audioEs[1] = argv[5];
    c.pids[0] = static_cast<uint16_t>(std::wcstoul(argv[6], nullptr, 16));
    c.pids[1] = static_cast<uint16_t>(std::wcstoul(argv[7], nullptr, 16));
    PlaySwitchCase(c);
  } else if (mode == L"rtsp") {
    for (int i = 2; i + 9 <= argc; i += 9) {
      RtspCase c;
      c.name = Narrow(argv[i]);
      c.h264 = std::wstring(argv[i + 1]) == L"h264";
      c.hevc = std::wstring(argv[i + 1]) == L"hevc";
      c.recording = argv[i + 2];
      c.recordingVideo = argv[i + 3];
      c.seekSeconds = _wtof(argv[i + 4]);
      c.seekVideo = argv[i + 5];
      c.live = argv[i + 6];
      c.liveEs = argv[i + 7];
      c.liveVideo = argv[i + 8];
      PlayRtspCase(c);
    }
  } else if (mode == L"unregistered") {
    CheckUnregistered();
  } else {
    std::fprintf(stderr, "unknown mode\n");
    CoUninitialize();
    return 2;
  }
  CoUninitialize();
  std::printf("DONE %d passed, %d failed\n", g_passed, g_failed);
  std::fflush(stdout);
  return g_failed == 0 ? 0 : 1;
}
