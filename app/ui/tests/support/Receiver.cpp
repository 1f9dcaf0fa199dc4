// A window that reports what it receives, for desktop tests: a screen-sized
// window titled "receiver" with a text field at the top. Prints one line per
// event on standard output:
//   focus            the text field has keyboard focus
//   text:<text>      the field's text changed
//   click:<x>,<y>    a mouse press at global position x,y outside the field
#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScreen>
#include <QWidget>
#include <cstdio>

namespace {

void report(const QString& line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

class Field final : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    void focusInEvent(QFocusEvent* event) override {
        QLineEdit::focusInEvent(event);
        report(QStringLiteral("focus"));
    }
};

class Receiver final : public QWidget {
public:
    Receiver() {
        setWindowTitle(QStringLiteral("receiver"));
        auto* field = new Field(this);
        field->setGeometry(20, 20, 400, 30);
        connect(field, &QLineEdit::textChanged, [](const QString& text) { report(QStringLiteral("text:") + text); });
        field->setFocus();
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        const QPoint global = event->globalPosition().toPoint();
        report(QStringLiteral("click:%1,%2").arg(global.x()).arg(global.y()));
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    Receiver receiver;
    receiver.setGeometry(QGuiApplication::primaryScreen()->availableGeometry());
    receiver.show();
    return QApplication::exec();
}
