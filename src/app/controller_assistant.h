#pragma once
// The voice assistant's binding to the Controller: it builds the assistant service lazily from the
// owner's settings, rebuilds it when the settings that shaped it change, starts manual voice
// requests, writes the Assistant page's status line, keeps the page's "Listen for Vesk" switch and
// the `assistant_enabled` setting in step with the mode, pauses wake listening while dictation runs,
// stops the assistant on Escape, and closes it at shut-down. All on the UI thread. The Controller
// builds it only when the assistant is built in.

#include "assistant/ui/assistant_service.h"

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vesk::app {

class Controller;

inline const QString ASSISTANT_START_FAILED =
    QStringLiteral("Voice assistant could not start. Check that the Vesk wake helper is installed.");
inline const QString ASSISTANT_SIGNED_OUT = QStringLiteral("Sign in to use the voice assistant.");
inline const QString ASSISTANT_BUSY = QStringLiteral("Finish dictation or reading before starting a voice request.");
inline const QString ASSISTANT_SHORTCUT_FAILED =
    QStringLiteral("Voice shortcut unavailable. Choose another shortcut or use Start voice request.");

// The status line of a mode state; any other state shows its own name.
QString assistant_status_line(const QString& state);

class AppAssistant : public QObject {
  Q_OBJECT

 public:
  using Service = assistant::AssistantService;
  using Factory = std::function<std::unique_ptr<Service>(
      std::shared_ptr<service::backend::Backend> backend, std::shared_ptr<speech::AudioOwner> owner,
      const QString& wake_helper, std::function<bool()> available, Service::Options options)>;
  // The verified browser adapter of the app's browser link, when there is one.
  using BrowserCurrent = assistant::BrowserSource;

  // The four settings a service was built from.
  struct Configuration {
    QString microphone;
    QString language;
    QString reader_voice;
    bool reduced_motion = false;
    bool operator==(const Configuration&) const = default;
  };

  explicit AppAssistant(Controller& controller, Factory factory = {}, BrowserCurrent browser = {});
  ~AppAssistant() override;

  bool available() const;
  void apply(bool manual = false);
  void start_request();
  void changed(const QString& state);
  void failed(const QString& message);
  bool active() const;
  void refresh_escape();
  void sync();
  void suspend();
  void resume();
  void stop();
  void close();

  Service* service() const { return service_.get(); }
  const std::optional<Configuration>& configuration() const { return configuration_; }
  bool closed() const { return closed_; }
  // How many services were built (a rebuild counts again).
  int builds() const { return builds_; }

 private:
  void drop_service();
  void untick();
  Configuration read_configuration() const;

  Controller& controller_;
  Factory factory_;
  BrowserCurrent browser_;
  std::unique_ptr<Service> service_;
  std::optional<Configuration> configuration_;
  std::vector<QMetaObject::Connection> wiring_;
  bool closed_ = false;
  int builds_ = 0;
};

}  // namespace vesk::app
