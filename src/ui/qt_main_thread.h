#pragma once
// How the Qt wizard runs the worker's bridge calls on the main thread: a blocking queued call into the event loop
// of the thread that owns `context` (QMetaObject::invokeMethod with Qt::BlockingQueuedConnection and the functor
// overload), which returns when the call has run. A call made on that thread itself runs at once: a blocking queued
// call to one's own thread would never be served. An exception the call throws is carried back to the caller.

#include "app/wizard_bridge.h"

class QObject;

namespace revanto {

MainThreadRunner QtMainThreadRunner(QObject& context);

}  // namespace revanto
