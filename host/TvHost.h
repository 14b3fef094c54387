// The TV-host personality: the host's graph callback and audio-change
// callback. The filter calls them on a streaming thread under its read
// lock, so the work they ask for (choosing an audio stream, rebuilding the
// pin connections after a media type change, then OnGraphRebuild) is done
// on the host's own worker thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "filter/ControlInterfaces.h"
#include "host/FilterGraph.h"
#include "host/SerialWorker.h"

namespace host {

struct VideoFormatReport {
  int streamType, width, height, aspectX, aspectY, bitRate, interlaced;
};

class CTvHost final : public IBriskletGraphCallback, public IAudioChangeCallback {
 public:
  // `source` is the filter in `graph` whose pins are rebuilt; neither is
  // referenced beyond the host's life. `language` is the preferred audio
  // language ("" takes the first stream).
  CTvHost(CFilterGraph* graph, IBaseFilter* source, std::string language = "");
  ~CTvHost();
  CTvHost(const CTvHost&) = delete;
  CTvHost& operator=(const CTvHost&) = delete;

  // Registers both callbacks through the source's IBrisklet.
  HRESULT Attach();
  // Takes both callbacks back (before the host goes while the filter lives).
  HRESULT Detach();
  // An audio stream index to choose whenever the filter asks and the
  // program has that many streams; it takes precedence over the language.
  // -1 (the default) chooses by language.
  void SetPreferredAudioStream(int index);

  // The callbacks live as long as the host object: no counting.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }

  STDMETHODIMP OnMediaTypeChanged(int mask) override;
  STDMETHODIMP OnVideoFormatChanged(int streamType, int width, int height, int aspectRatioX, int aspectRatioY,
                                    int bitRate, int interlaced) override;
  STDMETHODIMP OnRequestAudioChange() override;

  // Waits until the worker has done everything asked so far.
  void Drain();
  int MediaTypeChanges() const;
  int Rebuilds() const;
  int AudioRequests() const;
  int ChosenAudioStream() const;
  std::vector<VideoFormatReport> VideoFormats() const;

 private:
  void ChooseAudioStream();
  void RebuildConnections(int mask);

  CFilterGraph* m_graph;
  IBaseFilter* m_source;
  std::string m_language;
  mutable std::mutex m_lock;  // guards the counts and choices below
  int m_mediaTypeChanges = 0;
  int m_rebuilds = 0;
  int m_audioRequests = 0;
  int m_chosenAudio = -1;
  int m_preferredAudio = -1;
  std::vector<VideoFormatReport> m_videoFormats;
  CSerialWorker m_worker;  // last: destroyed first, it runs what is posted still
};

}  // namespace host
