#pragma once
// The one web profile of all windows: on disk under the data folder, so the
// pages' local storage survives a restart, serving the app's own scheme.

class QObject;
class QWebEngineProfile;

namespace nimbrel::platform {

QWebEngineProfile* create_app_profile(QObject* parent);

}  // namespace nimbrel::platform
