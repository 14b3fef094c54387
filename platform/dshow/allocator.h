// Media samples and the memory allocator that hands them out.
#pragma once

#include <atomic>
#include <vector>

#include "platform/com/cunknown.h"
#include "platform/dshow/interfaces.h"
#include "platform/win32/sync.h"

class CBaseAllocator;

// One buffer of an allocator with its times and flags. Releasing the last
// reference gives it back to its allocator.
class CMediaSample : public IMediaSample {
 public:
  CMediaSample(LPCSTR name, CBaseAllocator* allocator, HRESULT* phr, BYTE* buffer = nullptr, LONG length = 0);
  virtual ~CMediaSample();
  CMediaSample(const CMediaSample&) = delete;
  CMediaSample& operator=(const CMediaSample&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  STDMETHODIMP GetPointer(BYTE** buffer) override;
  STDMETHODIMP_(LONG) GetSize() override;
  // VFW_E_SAMPLE_TIME_NOT_SET without times; VFW_S_NO_STOP_TIME (stop =
  // start + 1) with a start time only.
  STDMETHODIMP GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) override;
  // Null start clears both times; null end sets the start only.
  STDMETHODIMP SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) override;
  STDMETHODIMP IsSyncPoint() override;
  STDMETHODIMP SetSyncPoint(BOOL syncPoint) override;
  STDMETHODIMP IsPreroll() override;
  STDMETHODIMP SetPreroll(BOOL preroll) override;
  STDMETHODIMP_(LONG) GetActualDataLength() override;
  // VFW_E_BUFFER_OVERFLOW beyond the buffer; negative lengths are refused.
  STDMETHODIMP SetActualDataLength(LONG length) override;
  // S_FALSE and null when the type did not change.
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** type) override;
  STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* type) override;
  STDMETHODIMP IsDiscontinuity() override;
  STDMETHODIMP SetDiscontinuity(BOOL discontinuity) override;
  STDMETHODIMP GetMediaTime(LONGLONG* start, LONGLONG* end) override;
  STDMETHODIMP SetMediaTime(LONGLONG* start, LONGLONG* end) override;

  // Allocator side: the buffer behind the sample.
  void SetBuffer(BYTE* buffer, LONG length);
  // Clears times, flags and type, as for a sample handed out afresh.
  void ResetProperties();

 protected:
  enum : DWORD {
    Sample_SyncPoint = 0x01,
    Sample_Preroll = 0x02,
    Sample_Discontinuity = 0x04,
    Sample_TypeChanged = 0x08,
    Sample_TimeValid = 0x10,
    Sample_MediaTimeValid = 0x20,
    Sample_StopValid = 0x100,
  };

  DWORD m_dwFlags = 0;
  BYTE* m_pBuffer = nullptr;
  LONG m_lActual = 0;
  LONG m_cbBuffer = 0;
  CBaseAllocator* m_pAllocator;
  REFERENCE_TIME m_Start = 0;
  REFERENCE_TIME m_End = 0;
  LONGLONG m_MediaStart = 0;
  LONG m_MediaEnd = 0;
  AM_MEDIA_TYPE* m_pMediaType = nullptr;
  std::atomic<LONG> m_cRef{0};
};

// Free list, commit and decommit of a set of samples; the derived class
// provides their memory.
class CBaseAllocator : public CUnknown, public IMemAllocator {
 public:
  CBaseAllocator(LPCSTR name, LPUNKNOWN outer, HRESULT* phr);
  ~CBaseAllocator() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // Properties can change only while decommitted and with every sample home.
  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override;
  STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* props) override;
  STDMETHODIMP Commit() override;
  // Waiting GetBuffer calls fail with VFW_E_NOT_COMMITTED; memory is freed
  // once every sample has come back.
  STDMETHODIMP Decommit() override;
  // Waits for a free sample unless AM_GBF_NOWAIT (then VFW_E_TIMEOUT).
  STDMETHODIMP GetBuffer(IMediaSample** buffer, REFERENCE_TIME* start, REFERENCE_TIME* end, DWORD flags) override;
  STDMETHODIMP ReleaseBuffer(IMediaSample* buffer) override;

  bool IsCommitted() const { return m_bCommitted; }

 protected:
  // Makes m_lCount samples of m_lSize bytes; frees them.
  virtual HRESULT Alloc() = 0;
  virtual void Free() = 0;

  CCritSec m_cs;
  std::vector<CMediaSample*> m_lFree;  // samples at home
  std::vector<CMediaSample*> m_all;    // every sample made
  HANDLE m_hSem;                       // set when a sample comes home or on decommit
  LONG m_lCount = 0;
  LONG m_lSize = 0;
  LONG m_lAlignment = 0;
  LONG m_lPrefix = 0;
  bool m_bChanged = false;
  bool m_bCommitted = false;
  bool m_bDecommitInProgress = false;
  LONG m_lWaiting = 0;
};

// An allocator of plain memory: one block for all buffers, aligned as asked.
class CMemAllocator : public CBaseAllocator {
 public:
  CMemAllocator(LPCSTR name, LPUNKNOWN outer, HRESULT* phr);
  ~CMemAllocator() override;
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);

  // Alignment must be a power of two (0 means 1).
  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override;

 protected:
  HRESULT Alloc() override;
  void Free() override;

 private:
  BYTE* m_pBuffer = nullptr;
};
