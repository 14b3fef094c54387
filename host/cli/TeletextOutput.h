// extract's teletext output: the teletext PID's packets as the filter hands
// them to the teletext callback (teletext.ts) and the service information
// it reports (teletext.json: pages as a viewer dials them, types,
// languages).
#pragma once

#include <filesystem>
#include <string>

#include "filter/ProgramInfo.h"

namespace cli {

// The page as a viewer dials it: magazine 0 is magazine 8 (88 is 888).
int DialledTeletextPage(int page);

class TeletextOutput {
 public:
  // Nothing to do for a program without teletext; false when the file
  // cannot be written.
  bool Start(IBaseFilter* filter, const std::filesystem::path& dir, const BriskletProgramInfo& info);
  // Detaches the callbacks, closes teletext.ts and writes teletext.json;
  // prints what it wrote.
  void Finish();

 private:
  IBaseFilter* m_filter = nullptr;
  std::filesystem::path m_dir;
  int m_pid = 0;
};

}  // namespace cli
