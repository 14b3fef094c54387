// The DirectShow base classes in one include.
#pragma once

#include "platform/com/classfactory.h"
#include "platform/com/cunknown.h"
#include "platform/dshow/allocator.h"
#include "platform/dshow/amthread.h"
#include "platform/dshow/filter.h"
#include "platform/dshow/interfaces.h"
#include "platform/dshow/mediatype.h"
#include "platform/dshow/pin.h"
#include "platform/dshow/seeking.h"
#include "platform/dshow/setup.h"
#include "platform/dshow/sourcestream.h"
