/*
 * Constructs each default-made TSuperEvent by passing its TEvent base a fresh, process-unique
 * GUID.
 */
#include "brisk/framework/uSyncObjs.h"

#include "brisk/rtl/Guid.h"

namespace brisk {

TSuperEvent::TSuperEvent() : TEvent(CreateGuid()) {}

}  // namespace brisk
