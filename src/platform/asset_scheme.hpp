#pragma once
// The app's own origin: the embedded front end served from memory under the
// scheme "nimbrel", and the guard that refuses every other scheme.

#include <QByteArray>
#include <QString>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>

namespace nimbrel::platform {

inline constexpr const char* kAppScheme = "nimbrel";
inline constexpr const char* kAppHost = "localhost";
// Where the build puts the front end inside the executable's resources.
inline constexpr const char* kAssetRoot = ":/nimbrel-frontend";

// Must run before the QApplication is created.
void register_app_scheme();

// nimbrel://localhost/ followed by `address` ("index.html", "/?window=...").
QUrl app_url(const QString& address);
bool is_app_url(const QUrl& url);

// The Content-Type of an asset path, by its suffix.
QByteArray mime_type_for(const QString& path);

// The policy of a page that brings none of its own: scripts only from the
// app's origin (so no inline handlers), no plug-in objects.
inline constexpr const char* kDefaultContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; img-src 'self' data: blob:; font-src 'self' data:; "
    "style-src 'self' 'unsafe-inline'";

// The editor shows book pages as live HTML that only a pattern-based
// sanitiser has cleaned, which markup can slip past (`<img/src=x/onerror=..>`,
// an entity-written `javascript:`). Its page gets this policy on top of the
// page's own, so no inline handler, `javascript:` link, frame, form, plug-in
// or remote picture can act, whatever the sanitiser missed.
inline constexpr const char* kEditorContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; object-src 'none'; frame-src 'none'; "
    "base-uri 'none'; form-action 'none'; img-src 'self' data:; font-src 'self' data:; "
    "style-src 'self' 'unsafe-inline'; connect-src 'self'";

// True for the address of the editor window ("/?window=preview&...").
bool is_editor_address(const QUrl& url);

// The editor's page: the editor policy as the first element of its head, in
// addition to any policy the page brings (every policy given is enforced).
QByteArray with_editor_policy(const QByteArray& html);

// An HTML page as served: one without a Content-Security-Policy gets the
// default one as the first element of its head.
QByteArray with_content_security_policy(const QByteArray& html);

// The embedded file for a request path ("/" is the page); empty when unknown.
std::optional<QString> asset_for_path(const QString& path);

class AssetSchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

// Lets through only the app's own scheme and in-memory data (data:, blob:).
class SchemeGuard final : public QWebEngineUrlRequestInterceptor {
  Q_OBJECT
 public:
  using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
  void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

}  // namespace nimbrel::platform
