// brisklet: the command-line program over the graph host. It loads the
// filter's module as a COM host would and creates the filter through the
// module's class factory.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "filter/ControlInterfaces.h"
#include "filter/Log.h"
#include "host/FilterModule.h"
#include "platform/dshow/setup.h"
#include "platform/win32/strings.h"

#ifndef BRISKLET_VERSION
#define BRISKLET_VERSION "0.0.0"
#endif

namespace {

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
  return text;
}

int Fail(const std::string& message) {
  std::cerr << "brisklet: " << message << "\n";
  return 1;
}

// Creates the filter and reports what it is.
int Info(host::FilterModule& module) {
  IBaseFilter* filter = nullptr;
  const HRESULT hr =
      module.CreateInstance(CLSID_BriskletFilter, IID_IBaseFilter, reinterpret_cast<void**>(&filter));
  if (FAILED(hr)) return Fail("cannot create the filter: " + Hex(hr));
  CLSID clsid{};
  filter->GetClassID(&clsid);
  std::cout << "module: " << module.Path() << "\n";
  std::cout << "class: " << platform::ToUtf8(platform::GuidString(clsid)) << "\n";
  IAMFilterMiscFlags* flags = nullptr;
  if (SUCCEEDED(filter->QueryInterface(IID_IAMFilterMiscFlags, reinterpret_cast<void**>(&flags)))) {
    std::cout << "source filter: " << ((flags->GetMiscFlags() & AM_FILTER_MISC_FLAGS_IS_SOURCE) ? "yes" : "no") << "\n";
    flags->Release();
  }
  IEnumPins* pins = nullptr;
  int count = 0;
  if (SUCCEEDED(filter->EnumPins(&pins))) {
    IPin* pin = nullptr;
    while (pins->Next(1, &pin, nullptr) == S_OK) {
      PIN_INFO info{};
      pin->QueryPinInfo(&info);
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
  app.require_subcommand(1);
  std::string modulePath;
  app.add_option("--module", modulePath, "Filter module to load (default: the one beside this program)");

  CLI::App* info = app.add_subcommand("info", "Create the filter through the module and describe it");
  CLI::App* reg = app.add_subcommand("register", "Register the filter class and its pins");
  CLI::App* unreg = app.add_subcommand("unregister", "Remove the filter's registration");
  // The probe, extract and play commands join here; each loads a source
  // into the filter and runs it in the graph host.

  CLI11_PARSE(app, argc, argv);

  // The log writes into an existing folder only; the program makes it.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::u8path(brisklet::LogFolder()), ec);

  host::FilterModule module;
  if (!module.Load(modulePath.empty() ? host::FilterModule::DefaultPath() : modulePath))
    return Fail(module.Error());

  if (info->parsed()) return Info(module);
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
  return 0;
}
