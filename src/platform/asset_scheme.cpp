/*
 * Serves the embedded front end under the app's own scheme and blocks requests that leave it. The
 * scheme is registered first; after that a request's path is mapped to a resource file, its type
 * is taken from the suffix, and HTML gets a content security policy before the reply. The editor's
 * address selects a stricter policy, added on top of the page's own. A separate interceptor checks
 * request URLs by scheme and host.
 */
#include "platform/asset_scheme.hpp"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QUrlQuery>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "infrastructure/logging.hpp"

namespace nimbrel::platform {

void register_app_scheme() {
  QWebEngineUrlScheme scheme(kAppScheme);
  // Host syntax gives the URLs a host but no port or user info, so scheme and host together
  // identify the origin, as is_app_url compares them.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure: local storage and a secure context; CORS-enabled: module scripts.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl app_url(const QString& address) {
  const QUrl base(QStringLiteral("%1://%2/").arg(kAppScheme, kAppHost));
  return base.resolved(QUrl(address));
}

bool is_app_url(const QUrl& url) {
  return url.scheme() == kAppScheme && url.host() == kAppHost;
}

QByteArray mime_type_for(const QString& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html"},       {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},         {"json", "application/json"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},      {"gif", "image/gif"},         {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},     {"woff", "font/woff"},        {"ttf", "font/ttf"},
      {"otf", "font/otf"},         {"wasm", "application/wasm"}, {"txt", "text/plain"},
      {"map", "application/json"},
  };
  // Only the part after the last dot counts, in lower case: "app.min.JS" gives "js".
  const QString suffix = QFileInfo(path).suffix().toLower();
  for (const auto& [ext, type] : kTypes)
    if (suffix == QLatin1String(ext))
      return type;
  return "application/octet-stream";
}

std::optional<QString> asset_for_path(const QString& path) {
  QString clean = path.isEmpty() || path == "/" ? QStringLiteral("/index.html") : path;
  // The path is appended to the resource root as it stands, so one that could climb out with ".."
  // or holds a backslash is refused before the lookup.
  if (!clean.startsWith('/') || clean.contains("/../") || clean.endsWith("/..") ||
      clean.contains('\\'))
    return std::nullopt;
  const QString file = QString::fromLatin1(kAssetRoot) + clean;
  const QFileInfo info(file);
  // Directories exist in the resource tree too, but only a file can be served.
  if (!info.exists() || !info.isFile())
    return std::nullopt;
  return file;
}

namespace {

QByteArray with_policy_first(const QByteArray& html, const char* policy) {
  const QByteArray meta =
      QByteArray(R"(<meta http-equiv="Content-Security-Policy" content=")") + policy + "\">";
  // The tag is matched literally and is 6 characters long, so the policy lands right behind it;
  // without a match it goes to the very front.
  const qsizetype head = html.indexOf("<head>");
  QByteArray out = html;
  if (head >= 0)
    out.insert(head + 6, meta);
  else
    out.prepend(meta);
  return out;
}

}  // namespace

QByteArray with_content_security_policy(const QByteArray& html) {
  if (html.contains("Content-Security-Policy"))
    return html;
  return with_policy_first(html, kDefaultContentSecurityPolicy);
}

bool is_editor_address(const QUrl& url) {
  return QUrlQuery(url).queryItemValue(QStringLiteral("window")) == QLatin1String("preview");
}

QByteArray with_editor_policy(const QByteArray& html) {
  // A page without a policy ends up with both, the editor's first. A load must satisfy both: the
  // default allows blob: pictures, the editor's does not, so they are blocked.
  return with_policy_first(with_content_security_policy(html), kEditorContentSecurityPolicy);
}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (job->requestMethod() != "GET" || url.host() != kAppHost) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // The path excludes the query, so "/?window=preview" is looked up as "/" and yields index.html;
  // the query matters again when the policy is chosen.
  auto file = asset_for_path(url.path());
  if (!file) {
    // Qt 6.4 cannot set an HTTP status here; the page sees a failed load.
    logging::get("nimbrel::platform")->debug("No asset for {}", url.path().toStdString());
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  QFile source(*file);
  if (!source.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  const QByteArray type = mime_type_for(*file);
  QByteArray body = source.readAll();
  if (type == "text/html")
    body = is_editor_address(url) ? with_editor_policy(body) : with_content_security_policy(body);
  // The reply is read after this function returns, so the buffer belongs to the job and is deleted
  // with it.
  auto* buffer = new QBuffer(job);
  buffer->setData(body);
  buffer->open(QIODevice::ReadOnly);
  job->reply(type, buffer);
}

void SchemeGuard::interceptRequest(QWebEngineUrlRequestInfo& info) {
  const QUrl url = info.requestUrl();
  const QString scheme = url.scheme();
  if (is_app_url(url) || scheme == "data" || scheme == "blob")
    return;
  logging::get("nimbrel::platform")
      ->warn("Refused a request for {}", url.toDisplayString().toStdString());
  info.block(true);
}

}  // namespace nimbrel::platform
