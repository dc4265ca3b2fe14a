#pragma once
// The object each window's page talks to over QWebChannel. Every call
// carries an id and is answered once through `answered` with that id; the
// caller is always this bridge's own window, whatever the page sends.

#include <QObject>
#include <QString>
#include <string>

#include "infrastructure/json_records.hpp"
#include "infrastructure/result.hpp"

namespace nimbrel::platform {

class AppWindow;
class WindowHost;

class Bridge final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString label READ label CONSTANT)

 public:
  Bridge(WindowHost& host, AppWindow& window, QObject* parent);

  QString label() const;

  // A command of the dispatcher: resolves with its JSON result or rejects
  // with its error text.
  Q_INVOKABLE void invoke(const QString& call_id, const QString& name, const QString& args_json);
  // An operation of the host (events, windows, dialogs, menus, ...).
  Q_INVOKABLE void request(const QString& call_id, const QString& operation,
                           const QString& args_json);

  // On the window thread: answers one call.
  void answer(const QString& call_id, const Result<json::Json, std::string>& outcome);

 Q_SIGNALS:
  // `ok` false: `payload` is a JSON string with the error text.
  void answered(const QString& call_id, bool ok, const QString& payload);
  void eventDelivered(const QString& event, const QString& payload_json, const QString& source);
  void closeRequested();
  // The window became the active one (it gained the keyboard focus).
  void focusGained();

 private:
  WindowHost& host_;
  AppWindow& window_;
};

}  // namespace nimbrel::platform
