// The whole Win32 stand-in in one include.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/debug.h"
#include "platform/win32/file.h"
#include "platform/win32/folders.h"
#include "platform/win32/handle.h"
#include "platform/win32/registry.h"
#include "platform/win32/strings.h"
#include "platform/win32/sync.h"
#include "platform/win32/thread.h"
#include "platform/win32/time.h"
