// A window that receives pasted text for the tests: a line edit titled
// "receiver" that reports on standard output, one line each,
//   ready <window id>     once it is on screen,
//   text <percent-encoded> whenever its text changes,
//   paste                 for every paste keystroke (Ctrl+V) it gets.
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <cstdio>

namespace {

void say(const QByteArray& line) {
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class PasteWatcher : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste))
            say("paste");
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLineEdit edit;
    edit.setWindowTitle(QStringLiteral("receiver"));
    edit.resize(480, 40);
    PasteWatcher watcher;
    edit.installEventFilter(&watcher);
    QObject::connect(&edit, &QLineEdit::textChanged,
                     [](const QString& text) { say("text " + QUrl::toPercentEncoding(text)); });
    edit.show();

    QTimer exposure;
    QObject::connect(&exposure, &QTimer::timeout, [&] {
        if (edit.windowHandle() && edit.windowHandle()->isExposed()) {
            exposure.stop();
            say("ready " + QByteArray::number(static_cast<qulonglong>(edit.winId())));
        }
    });
    exposure.start(10);
    return app.exec();
}
