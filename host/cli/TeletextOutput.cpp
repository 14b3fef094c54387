/*
 * Collects a program's teletext through two plain callbacks that carry no context pointer, so they
 * and the output object meet in one process-wide sink guarded by a mutex. Start opens the packet
 * file and clears the sink before it attaches the callbacks, which then append raw packets and
 * gather service pages. Finish detaches them, closes the file and writes the gathered pages and
 * packet count as JSON.
 */
#include "host/cli/TeletextOutput.h"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "filter/ControlInterfaces.h"

namespace cli {

namespace {

struct ServicePage {
  int page, type;
  std::string language;
};

// The callbacks are plain functions: one output at a time, behind a lock.
struct Sink {
  std::mutex lock;
  FILE* file = nullptr;
  long long packets = 0;
  std::vector<ServicePage> pages;
};
Sink& TheSink() {
  static Sink sink;
  return sink;
}

void OnPacket(const uint8_t* packet, int32_t length) {
  Sink& s = TheSink();
  std::lock_guard<std::mutex> guard(s.lock);
  // A packet that comes after Finish has closed the file is dropped here, not written to a closed
  // handle.
  if (s.file == nullptr || length <= 0) return;
  std::fwrite(packet, 1, static_cast<size_t>(length), s.file);
  ++s.packets;
}

void OnServiceInfo(int32_t page, int32_t type, int32_t lang1, int32_t lang2, int32_t lang3) {
  Sink& s = TheSink();
  std::lock_guard<std::mutex> guard(s.lock);
  std::string language;
  // Each positive value is one character: 100, 101, 117 gives "deu"; zero or negative values add
  // nothing.
  for (int32_t c : {lang1, lang2, lang3})
    if (c > 0) language += static_cast<char>(c);
  // A repeated page and type keeps its first entry, and so its first language.
  for (const ServicePage& p : s.pages)
    if (p.page == page && p.type == type) return;
  s.pages.push_back({page, type, language});
}

bool Attach(IBaseFilter* filter, bool on) {
  ITeletextSource* source = nullptr;
  if (FAILED(filter->QueryInterface(IID_ITeletextSource, reinterpret_cast<void**>(&source))) || source == nullptr)
    return false;
  source->SetTeletextServiceInfoCallback(on ? OnServiceInfo : nullptr);
  source->SetTeletextTSPacketCallback(on ? OnPacket : nullptr);
  source->Release();
  return true;
}

}  // namespace

// Only numbers below 100 move: 88 becomes 888, while 100 stays 100.
int DialledTeletextPage(int page) { return page < 100 ? page + 800 : page; }

bool TeletextOutput::Start(IBaseFilter* filter, const std::filesystem::path& dir, const BriskletProgramInfo& info) {
  if (info.teletextPid <= 0) return true;
  Sink& s = TheSink();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.file = std::fopen((dir / "teletext.ts").string().c_str(), "wb");
    if (s.file == nullptr) return false;
    s.packets = 0;
    s.pages.clear();
  }
  m_filter = filter;
  m_dir = dir;
  m_pid = info.teletextPid;
  // Without the teletext interface there is nothing to detach later, but m_pid stays set, so
  // Finish still writes the JSON, with no pages and 0 packets.
  if (!Attach(filter, true)) m_filter = nullptr;
  return true;
}

void TeletextOutput::Finish() {
  if (m_pid <= 0) return;
  if (m_filter) Attach(m_filter, false);
  Sink& s = TheSink();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
  nlohmann::ordered_json j;
  j["pid"] = m_pid;
  j["pages"] = nlohmann::ordered_json::array();
  for (const ServicePage& p : s.pages)
    j["pages"].push_back({{"page", DialledTeletextPage(p.page)}, {"type", p.type}, {"language", p.language}});
  j["packets"] = s.packets;
  const std::filesystem::path json = m_dir / "teletext.json";
  if (FILE* f = std::fopen(json.string().c_str(), "wb")) {
    const std::string text = j.dump(2) + "\n";
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::cout << "wrote " << (m_dir / "teletext.ts").string() << " (" << s.packets << " packets)\n";
  std::cout << "wrote " << json.string() << "\n";
}

}  // namespace cli
