// CSourceStream: an output pin with its own streaming thread, which the
// filter drives with commands and which calls FillBuffer in a loop and
// delivers what it fills.
#pragma once

#include "platform/dshow/amthread.h"
#include "platform/dshow/filter.h"
#include "platform/dshow/pin.h"

class CSourceStream : public CAMThread, public CBaseOutputPin {
 public:
  // Adds itself to the filter's pin array.
  CSourceStream(LPCSTR objectName, HRESULT* phr, CSource* filter, LPCWSTR pinName);
  // Removes itself from the filter's pin array.
  ~CSourceStream() override;

  enum Command : DWORD { CMD_INIT, CMD_PAUSE, CMD_RUN, CMD_STOP, CMD_EXIT };

  // Commands to the streaming thread; each waits for the thread's answer.
  HRESULT Init() { return static_cast<HRESULT>(CallWorker(CMD_INIT)); }
  HRESULT Exit() { return static_cast<HRESULT>(CallWorker(CMD_EXIT)); }
  HRESULT Run() { return static_cast<HRESULT>(CallWorker(CMD_RUN)); }
  HRESULT Pause() { return static_cast<HRESULT>(CallWorker(CMD_PAUSE)); }
  HRESULT Stop() { return static_cast<HRESULT>(CallWorker(CMD_STOP)); }
  using CBaseOutputPin::Run;

  // A command waiting for the worker: what the buffer loop checks.
  BOOL CheckRequest(Command* command);
  Command GetRequest() { return static_cast<Command>(CAMThread::GetRequest()); }

  // Starts the thread (CMD_INIT, then CMD_PAUSE) when the filter leaves
  // Stopped; stops and ends it when the filter stops.
  HRESULT Active() override;
  HRESULT Inactive() override;

  // The thread's body: waits for CMD_INIT, then runs the buffer loop on
  // every CMD_PAUSE or CMD_RUN until CMD_EXIT.
  DWORD ThreadProc() override;
  // Fills and delivers samples until a command arrives. CMD_RUN and
  // CMD_PAUSE are answered at once and the loop goes on; CMD_STOP ends it
  // (answered by ThreadProc). FillBuffer's S_FALSE ends the stream with
  // end-of-stream; a failure also sends EC_ERRORABORT.
  virtual HRESULT DoBufferProcessingLoop();

  virtual HRESULT FillBuffer(IMediaSample* sample) = 0;
  virtual HRESULT OnThreadCreate() { return NOERROR; }
  virtual HRESULT OnThreadDestroy() { return NOERROR; }
  virtual HRESULT OnThreadStartPlay() { return NOERROR; }

  // A pin with one media type overrides the single-type GetMediaType; the
  // positional one offers it at position 0. CheckMediaType accepts exactly
  // that type.
  HRESULT GetMediaType(int position, CMediaType* pmt) override;
  virtual HRESULT GetMediaType(CMediaType* pmt);
  HRESULT CheckMediaType(const CMediaType* pmt) override;

  STDMETHODIMP QueryId(LPWSTR* id) override { return CBaseOutputPin::QueryId(id); }

 protected:
  CSource* m_pFilter;
  CCritSec m_cSharedState;  // for derived pins
};
