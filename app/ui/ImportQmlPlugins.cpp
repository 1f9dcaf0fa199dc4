// Compiled into every executable that shows the shell's QML: the QML modules are
// static libraries, and these imports make their types and files reachable.
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(VesperlyPlugin)
Q_IMPORT_QML_PLUGIN(Vesperly_WindowsPlugin)
