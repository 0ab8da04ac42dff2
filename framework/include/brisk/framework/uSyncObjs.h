// TSuperEvent: the framework's signal, a manual-reset event with a name of its
// own.
#pragma once

#include "brisk/rtl/SyncObjs.h"

namespace brisk {

// A TEvent created not signalled, manual reset, under the registry text of a
// freshly made GUID, so that no two events of the process share a name.
// Adds no state and no operation; whoever creates one destroys it.
class TSuperEvent : public TEvent {
 public:
  TSuperEvent();
};

}  // namespace brisk
