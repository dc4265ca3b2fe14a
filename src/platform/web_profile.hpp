#pragma once
// The one web profile of all windows: on disk under the data folder, so the
// pages' local storage survives a restart, serving the app's own scheme.

class QObject;
class QWebEngineProfile;

namespace nimbrel::platform {

QWebEngineProfile* create_app_profile(QObject* parent);

// Remote debugging of the pages on the loopback interface, only when
// NIMBREL_REMOTE_DEBUGGING_PORT names a port (the end-to-end tests). Must run
// before the QApplication is created.
void enable_remote_debugging_if_asked();

}  // namespace nimbrel::platform
