#include "ui/qt_main_thread.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <exception>

namespace revanto {

MainThreadRunner QtMainThreadRunner(QObject& context) {
    return [&context](const std::function<void()>& call) {
        // An exception must not cross the event loop: it is carried back to the worker instead.
        std::exception_ptr error;
        auto guarded = [&] {
            try {
                call();
            } catch (...) {
                error = std::current_exception();
            }
        };
        if (QThread::currentThread() == context.thread()) {
            guarded();
        } else {
            QMetaObject::invokeMethod(&context, guarded, Qt::BlockingQueuedConnection);
        }
        if (error) {
            std::rethrow_exception(error);
        }
    };
}

}  // namespace revanto
