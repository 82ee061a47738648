// A stand-in for a screen reader on the accessibility bus: it asks the registry for every event
// a screen reader follows, so that applications send them, and receives them all until it is
// terminated. Then it prints how many it received.
//
//   reader_stand_in      (needs a session bus with an accessibility bus registered on it)
//
// It prints "listening" on standard error once its listeners are registered.
#include <unistd.h>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>

namespace {

int stopPipe[2] = {-1, -1};

class EventSink : public QObject {
  Q_OBJECT
 public:
  long Received() const { return received_; }

 public slots:
  void Receive(const QDBusMessage&) { ++received_; }

 private:
  long received_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QDBusReply<QString> address =
      QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
          QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
          QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")));
  if (!address.isValid()) {
    std::fprintf(stderr, "reader_stand_in: no accessibility bus: %s\n",
                 qPrintable(address.error().message()));
    return 2;
  }
  QDBusConnection bus = QDBusConnection::connectToBus(address.value(), QStringLiteral("a11y"));
  if (!bus.isConnected()) {
    std::fprintf(stderr, "reader_stand_in: cannot connect to %s\n", qPrintable(address.value()));
    return 2;
  }

  EventSink sink;
  for (const char* kind : {"Object", "Window", "Focus", "Document"}) {
    bus.connect(QString(), QString(), QStringLiteral("org.a11y.atspi.Event.") + QLatin1String(kind),
                QString(), &sink, SLOT(Receive(QDBusMessage)));
  }
  // The registry tells the applications which events someone listens for; they send no others.
  for (const char* event : {"object:", "window:", "focus:", "document:"}) {
    QDBusMessage registration = QDBusMessage::createMethodCall(
        QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("/org/a11y/atspi/registry"),
        QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("RegisterEvent"));
    registration << QString::fromLatin1(event);
    const QDBusMessage reply = bus.call(registration);
    if (reply.type() == QDBusMessage::ErrorMessage) {
      std::fprintf(stderr, "reader_stand_in: cannot listen for %s: %s\n", event,
                   qPrintable(reply.errorMessage()));
      return 2;
    }
  }

  // SIGTERM ends the event loop through a pipe, the one thing a signal handler may safely do.
  if (pipe(stopPipe) != 0) return 2;
  std::signal(SIGTERM, [](int) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = write(stopPipe[1], &byte, 1);
  });
  QSocketNotifier stop(stopPipe[0], QSocketNotifier::Read);
  QObject::connect(&stop, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

  std::fprintf(stderr, "listening\n");
  app.exec();
  std::printf("reader events=%ld\n", sink.Received());
  return 0;
}

#include "reader_stand_in.moc"
