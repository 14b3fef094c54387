// CMediaType: an AM_MEDIA_TYPE that owns its format block, and the helpers
// that copy and free media types allocated with task memory.
#pragma once

#include "platform/dshow/interfaces.h"

// Frees the format block and the pUnk reference of a media type record (not
// the record itself).
void FreeMediaType(AM_MEDIA_TYPE& mt);
// Frees a record allocated with CoTaskMemAlloc and everything it holds.
void DeleteMediaType(AM_MEDIA_TYPE* pmt);
// A copy in task memory (record and format block); null when out of memory.
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* src);
// A deep copy into an uninitialised record; E_OUTOFMEMORY leaves no format.
HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source);

class CMediaType : public AM_MEDIA_TYPE {
 public:
  CMediaType();
  explicit CMediaType(const GUID* majorType);
  CMediaType(const AM_MEDIA_TYPE& other);  // NOLINT: converts like the platform's
  CMediaType(const CMediaType& other);
  ~CMediaType();

  CMediaType& operator=(const AM_MEDIA_TYPE& other);
  CMediaType& operator=(const CMediaType& other);
  // Equal major type, subtype, format type and format bytes.
  bool operator==(const CMediaType& other) const;
  bool operator!=(const CMediaType& other) const { return !(*this == other); }

  HRESULT Set(const CMediaType& other);
  HRESULT Set(const AM_MEDIA_TYPE& other);
  bool IsValid() const { return !IsEqualGUID(majortype, GUID_NULL); }

  const GUID* Type() const { return &majortype; }
  void SetType(const GUID* type) { majortype = *type; }
  const GUID* Subtype() const { return &subtype; }
  void SetSubtype(const GUID* type) { subtype = *type; }
  const GUID* FormatType() const { return &formattype; }
  void SetFormatType(const GUID* type) { formattype = *type; }

  bool IsFixedSize() const { return bFixedSizeSamples != FALSE; }
  bool IsTemporalCompressed() const { return bTemporalCompression != FALSE; }
  ULONG GetSampleSize() const { return IsFixedSize() ? lSampleSize : 0; }
  // 0 makes the samples variable in size.
  void SetSampleSize(ULONG size);
  void SetVariableSize() { bFixedSizeSamples = FALSE; }
  void SetTemporalCompression(BOOL compressed) { bTemporalCompression = compressed; }

  BYTE* Format() const { return pbFormat; }
  ULONG FormatLength() const { return cbFormat; }
  // Replaces the format block with a copy of `format`; false when out of memory.
  BOOL SetFormat(const BYTE* format, ULONG length);
  void ResetFormatBuffer();
  // A format block of `length` bytes, reusing the present one when it has
  // that size; null when out of memory. The bytes are not initialised.
  BYTE* AllocFormatBuffer(ULONG length);
  // Resizes the format block, keeping its first bytes.
  BYTE* ReallocFormatBuffer(ULONG length);

  // Zero record with fixed-size samples of 1 byte, as a fresh type.
  void InitMediaType();
  // True when a GUID_NULL major type, subtype or format type leaves parts open.
  bool IsPartiallySpecified() const;
  // Every part that `partial` specifies equals this type's.
  bool MatchesPartial(const CMediaType* partial) const;
};
