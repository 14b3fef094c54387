// The memory allocator and its samples, CSourceSeeking's hooks and
// CMediaType copies and matching.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

#include "platform/dshow/baseclasses.h"

namespace {

// The returned interface carries the one reference the caller has to release; a itself is never
// released here. A failed SetProperties is recorded with EXPECT because ASSERT cannot be used in a
// function that returns a value.
IMemAllocator* NewAllocator(LONG buffers, LONG size, LONG align = 1) {
  HRESULT hr = S_OK;
  auto* a = new CMemAllocator("test", nullptr, &hr);
  IMemAllocator* alloc = nullptr;
  a->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&alloc));
  ALLOCATOR_PROPERTIES request{buffers, size, align, 0}, actual{};
  EXPECT_EQ(S_OK, alloc->SetProperties(&request, &actual));
  return alloc;
}

}  // namespace

TEST(MemAllocator, HandsOutAlignedBuffersAndWaitsForAFreeOne) {
  IMemAllocator* alloc = NewAllocator(2, 100, 64);
  IMediaSample* s = nullptr;
  // Setting the properties is not enough: until Commit no buffer is handed out, even with no flags
  // that would forbid waiting.
  EXPECT_EQ(VFW_E_NOT_COMMITTED, alloc->GetBuffer(&s, nullptr, nullptr, 0));
  ASSERT_EQ(S_OK, alloc->Commit());
  IMediaSample* a = nullptr;
  IMediaSample* b = nullptr;
  ASSERT_EQ(S_OK, alloc->GetBuffer(&a, nullptr, nullptr, 0));
  ASSERT_EQ(S_OK, alloc->GetBuffer(&b, nullptr, nullptr, 0));
  BYTE* pa = nullptr;
  BYTE* pb = nullptr;
  a->GetPointer(&pa);
  b->GetPointer(&pb);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(pa) % 64);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(pb) % 64);
  EXPECT_GE(a->GetSize(), 100);
  IMediaSample* c = nullptr;
  // Both buffers are out, so a third request can only wait; AM_GBF_NOWAIT turns that wait into an
  // immediate VFW_E_TIMEOUT.
  EXPECT_EQ(VFW_E_TIMEOUT, alloc->GetBuffer(&c, nullptr, nullptr, AM_GBF_NOWAIT));
  ALLOCATOR_PROPERTIES request{3, 100, 1, 0}, actual{};
  EXPECT_EQ(VFW_E_ALREADY_COMMITTED, alloc->SetProperties(&request, &actual));

  // The other thread writes c through the captured reference, so c may be read only after get()
  // has returned. The 50 ms time-out shows the call is really waiting before a's release gives it
  // a buffer.
  auto waiting = std::async(std::launch::async, [&] { return alloc->GetBuffer(&c, nullptr, nullptr, 0); });
  EXPECT_EQ(std::future_status::timeout, waiting.wait_for(std::chrono::milliseconds(50)));
  a->Release();
  ASSERT_EQ(S_OK, waiting.get());
  // With b still out, this buffer has to come back first, or the request for d below would wait
  // forever on this thread.
  c->Release();

  // A decommit frees a waiting caller with VFW_E_NOT_COMMITTED.
  IMediaSample* d = nullptr;
  ASSERT_EQ(S_OK, alloc->GetBuffer(&d, nullptr, nullptr, 0));
  auto blocked = std::async(std::launch::async, [&] {
    IMediaSample* e = nullptr;
    return alloc->GetBuffer(&e, nullptr, nullptr, 0);
  });
  // The pause lets the call reach its wait, so that the decommit is what ends it. A call that
  // started only after the decommit would get the same code and prove less.
  EXPECT_EQ(std::future_status::timeout, blocked.wait_for(std::chrono::milliseconds(50)));
  EXPECT_EQ(S_OK, alloc->Decommit());
  EXPECT_EQ(VFW_E_NOT_COMMITTED, blocked.get());
  // Samples still out stay usable and come home after the decommit.
  b->Release();
  d->Release();
  // Release returns the remaining count: 0 shows that the samples, now all back, keep no reference
  // to the allocator.
  EXPECT_EQ(0u, alloc->Release());
}

TEST(MemAllocator, RefusesBadAlignmentAndCommitWithoutSize) {
  HRESULT hr = S_OK;
  auto* a = new CMemAllocator("test", nullptr, &hr);
  IMemAllocator* alloc = nullptr;
  a->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&alloc));
  // The alignment 3 is not a power of two. The refused request leaves no size behind, which is why
  // the Commit that follows reports VFW_E_SIZENOTSET.
  ALLOCATOR_PROPERTIES request{1, 10, 3, 0}, actual{};
  EXPECT_EQ(VFW_E_BADALIGN, alloc->SetProperties(&request, &actual));
  EXPECT_EQ(VFW_E_SIZENOTSET, alloc->Commit());
  alloc->Release();
}

TEST(MediaSampleTest, TimesFlagsAndLengthsFollowTheInterfaceRules) {
  // With a single buffer, the second GetBuffer below must hand out the same sample again, which is
  // what makes the check for leftover flags and times meaningful.
  IMemAllocator* alloc = NewAllocator(1, 16);
  ASSERT_EQ(S_OK, alloc->Commit());
  IMediaSample* s = nullptr;
  ASSERT_EQ(S_OK, alloc->GetBuffer(&s, nullptr, nullptr, 0));
  REFERENCE_TIME start = 0, stop = 0;
  EXPECT_EQ(VFW_E_SAMPLE_TIME_NOT_SET, s->GetTime(&start, &stop));
  REFERENCE_TIME t = 500;
  // Without a stop time GetTime makes one up, one unit after the start: 500 gives 501, and the
  // success code VFW_S_NO_STOP_TIME tells the caller so.
  s->SetTime(&t, nullptr);
  EXPECT_EQ(VFW_S_NO_STOP_TIME, s->GetTime(&start, &stop));
  EXPECT_EQ(500, start);
  EXPECT_EQ(501, stop);
  REFERENCE_TIME e = 900;
  s->SetTime(&t, &e);
  EXPECT_EQ(S_OK, s->GetTime(&start, &stop));
  EXPECT_EQ(900, stop);
  EXPECT_EQ(VFW_E_BUFFER_OVERFLOW, s->SetActualDataLength(17));
  EXPECT_EQ(S_OK, s->SetActualDataLength(16));
  EXPECT_EQ(S_FALSE, s->IsSyncPoint());
  s->SetSyncPoint(TRUE);
  s->SetDiscontinuity(TRUE);
  EXPECT_EQ(S_OK, s->IsSyncPoint());
  EXPECT_EQ(S_OK, s->IsDiscontinuity());
  // The only buffer must be returned here, as the next GetBuffer has no time-out and would block.
  s->Release();
  // A sample handed out again starts clean.
  ASSERT_EQ(S_OK, alloc->GetBuffer(&s, nullptr, nullptr, 0));
  EXPECT_EQ(S_FALSE, s->IsSyncPoint());
  EXPECT_EQ(S_FALSE, s->IsDiscontinuity());
  EXPECT_EQ(VFW_E_SAMPLE_TIME_NOT_SET, s->GetTime(&start, &stop));
  s->Release();
  alloc->Decommit();
  alloc->Release();
}

namespace {

// Counts the calls of each hook and exposes the protected positions. ChangeStart and ChangeStop
// also probe the lock through Hook; ChangeRate does not, so lockFreeInHooks says nothing about
// rate changes.
class TestSeeking final : public CSourceSeeking {
 public:
  explicit TestSeeking(CCritSec* lock) : CSourceSeeking("seek", nullptr, nullptr, lock) {}
  HRESULT ChangeStart() override { return Hook(&starts); }
  HRESULT ChangeStop() override { return Hook(&stops); }
  HRESULT ChangeRate() override {
    ++rates;
    // The new rate is already stored when the hook runs, so a hook that refuses it must put a
    // valid one back itself: SetRate(0.0) fails and GetRate then reads 1.0.
    if (m_dRateSeeking <= 0) {
      m_dRateSeeking = 1.0;
      return E_FAIL;
    }
    return S_OK;
  }
  REFERENCE_TIME Start() const { return m_rtStart; }
  REFERENCE_TIME Stop() const { return m_rtStop; }
  int starts = 0, stops = 0, rates = 0;
  bool lockFreeInHooks = true;

 private:
  // The hooks run without the seeking lock: another thread can take it.
  HRESULT Hook(int* count) {
    ++*count;
    // The probe needs a second thread because a critical section is recursive: the calling thread
    // could enter it again even while holding it.
    auto other = std::async(std::launch::async, [this] {
      CAutoLock lock(m_pLock);
      return true;
    });
    if (other.wait_for(std::chrono::seconds(2)) != std::future_status::ready) lockFreeInHooks = false;
    return S_OK;
  }
};

}  // namespace

TEST(SourceSeeking, PositionsCallTheHooksWithoutTheLock) {
  CCritSec lock;
  TestSeeking seeking(&lock);
  LONGLONG cur = 100, stop = 50;
  // An incremental stop counts from the new start: 100 + 50 gives 150.
  ASSERT_EQ(S_OK, seeking.SetPositions(&cur, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_IncrementalPositioning));
  EXPECT_EQ(100, seeking.Start());
  EXPECT_EQ(150, seeking.Stop());
  EXPECT_EQ(1, seeking.starts);
  EXPECT_EQ(1, seeking.stops);
  EXPECT_TRUE(seeking.lockFreeInHooks);
  cur = -30;
  // The relative move takes the start from 100 to 70, and AM_SEEKING_ReturnTime writes that
  // absolute position back over the -30 in cur. The stop is not positioned, so its hook count
  // stays at 1.
  ASSERT_EQ(S_OK, seeking.SetPositions(&cur, AM_SEEKING_RelativePositioning | AM_SEEKING_ReturnTime, nullptr,
                                       AM_SEEKING_NoPositioning));
  EXPECT_EQ(70, cur);
  EXPECT_EQ(2, seeking.starts);
  EXPECT_EQ(1, seeking.stops);
  // Incremental positioning has a meaning only for the stop, so it is refused for the current
  // position.
  EXPECT_EQ(E_INVALIDARG, seeking.SetPositions(&cur, AM_SEEKING_IncrementalPositioning, nullptr, 0));
  EXPECT_EQ(E_POINTER, seeking.SetPositions(nullptr, AM_SEEKING_AbsolutePositioning, nullptr, 0));

  EXPECT_EQ(E_FAIL, seeking.SetRate(0.0));
  double rate = 0;
  seeking.GetRate(&rate);
  EXPECT_EQ(1.0, rate);
  EXPECT_EQ(S_OK, seeking.SetRate(2.0));
  EXPECT_EQ(2, seeking.rates);
}

TEST(SourceSeeking, CapabilitiesAndTimeFormats) {
  CCritSec lock;
  TestSeeking seeking(&lock);
  DWORD caps = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanGetCurrentPos;
  // S_FALSE means that only some of the requested capabilities exist, and caps is cut down to
  // those. When none is left, as in the next request, the answer is E_FAIL.
  EXPECT_EQ(S_FALSE, seeking.CheckCapabilities(&caps));
  EXPECT_EQ(static_cast<DWORD>(AM_SEEKING_CanSeekAbsolute), caps);
  caps = AM_SEEKING_CanGetCurrentPos;
  EXPECT_EQ(E_FAIL, seeking.CheckCapabilities(&caps));
  EXPECT_EQ(S_OK, seeking.IsFormatSupported(&TIME_FORMAT_MEDIA_TIME));
  EXPECT_EQ(E_INVALIDARG, seeking.SetTimeFormat(&FORMAT_None));
  LONGLONG out = 0;
  // A null target format stands for the current one, media time here, so 1234 comes through
  // unchanged.
  EXPECT_EQ(S_OK, seeking.ConvertTimeFormat(&out, nullptr, 1234, &TIME_FORMAT_MEDIA_TIME));
  EXPECT_EQ(1234, out);
  EXPECT_EQ(E_NOTIMPL, seeking.GetCurrentPosition(&out));
  IMediaSeeking* i = nullptr;
  EXPECT_EQ(S_OK, seeking.NonDelegatingQueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&i)));
  EXPECT_EQ(static_cast<IMediaSeeking*>(&seeking), i);
}

TEST(MediaTypeTest, CopiesOwnTheirFormatAndPartialTypesMatch) {
  CMediaType video(&MEDIATYPE_Video);
  video.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
  video.SetFormatType(&FORMAT_MPEG2Video);
  const BYTE format[3] = {1, 2, 3};
  ASSERT_TRUE(video.SetFormat(format, 3));
  CMediaType copy(video);
  EXPECT_TRUE(copy == video);
  // Equality compares the format bytes, not the pointers. Each type has its own block, so changing
  // the last byte of the copy from 3 to 9 leaves video as it was.
  EXPECT_NE(copy.Format(), video.Format());
  copy.Format()[2] = 9;
  EXPECT_TRUE(copy != video);
  AM_MEDIA_TYPE* heap = CreateMediaType(&video);
  ASSERT_NE(nullptr, heap);
  // The temporary takes its own copy of the format block, so DeleteMediaType can still free the
  // heap type together with its block.
  EXPECT_TRUE(CMediaType(*heap) == video);
  DeleteMediaType(heap);

  CMediaType partial(&MEDIATYPE_Video);
  // A GUID_NULL subtype matches any subtype, so the MPEG-2 type fits. The major type must still
  // agree, which is why switching it to audio ends the match.
  partial.SetSubtype(&GUID_NULL);
  EXPECT_TRUE(partial.IsPartiallySpecified());
  EXPECT_TRUE(video.MatchesPartial(&partial));
  partial.SetType(&MEDIATYPE_Audio);
  EXPECT_FALSE(video.MatchesPartial(&partial));
}
