/*
 * Builds the web engine profile the pages run in and, separately, turns an environment variable
 * into Qt's own remote debugging setting. Storage paths, scheme handler, request interceptor and
 * the channel's client script are set on the profile before it is returned, so its first page
 * already gets them.
 */
#include "platform/web_profile.hpp"

#include <QFile>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "infrastructure/logging.hpp"
#include "infrastructure/paths.hpp"
#include "platform/asset_scheme.hpp"

namespace nimbrel::platform {

QWebEngineProfile* create_app_profile(QObject* parent) {
  auto* profile = new QWebEngineProfile(QStringLiteral("nimbrel"), parent);
  const auto root = paths::data_root() / "webview";
  profile->setPersistentStoragePath(QString::fromStdString((root / "storage").string()));
  profile->setCachePath(QString::fromStdString((root / "cache").string()));
  profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  profile->installUrlSchemeHandler(kAppScheme, new AssetSchemeHandler(profile));
  profile->setUrlRequestInterceptor(new SchemeGuard(profile));

  // The channel's client script comes with Qt; injected scripts are not
  // subject to the page's Content-Security-Policy.
  QFile client(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (client.open(QIODevice::ReadOnly)) {
    QWebEngineScript script;
    script.setName(QStringLiteral("qwebchannel"));
    script.setSourceCode(QString::fromUtf8(client.readAll()));
    // With the main world below, this lets the page's own scripts find the client defined before
    // they run.
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    profile->scripts()->insert(script);
  } else {
    // Not fatal: the profile is still returned, only without the script.
    logging::get("nimbrel::platform")->error("The web channel client script is missing");
  }
  return profile;
}

void enable_remote_debugging_if_asked() {
  const char* port = std::getenv("NIMBREL_REMOTE_DEBUGGING_PORT");
  if (port == nullptr || *port == '\0')
    return;
  int value = 0;
  const char* end = port + std::strlen(port);
  auto [ptr, ec] = std::from_chars(port, end, value);
  // `9222` passes; `9222x` stops before the end, `0` and `65536` are out of range, and a number
  // too long for an int sets ec.
  if (ec != std::errc() || ptr != end || value < 1 || value > 65535) {
    std::cerr << "Ignoring NIMBREL_REMOTE_DEBUGGING_PORT: not a port number\n";
    return;
  }
  const std::string address = "127.0.0.1:" + std::to_string(value);
  // The last argument replaces a value already set, which could name another address.
  setenv("QTWEBENGINE_REMOTE_DEBUGGING", address.c_str(), 1);
}

}  // namespace nimbrel::platform
