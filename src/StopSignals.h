// SIGINT, SIGTERM and SIGHUP end the console the way closing its window does: the window
// is closed on the GUI thread, which stops a move in progress once, and the event loop
// then ends with status 0 as after a close by the operator.
#ifndef TOVRIN_STOPSIGNALS_H
#define TOVRIN_STOPSIGNALS_H

class QWidget;

// Installs the handlers, once per process; later calls only report the first result. A
// handler does nothing but write one byte to a socket pair, so a signal that comes before
// a window watches for it waits there. An inherited SIG_IGN for SIGHUP (nohup) is kept.
// Returns false, with errno set, when the socket pair or a handler cannot be set up.
bool installStopSignalHandlers();

// Installs the handlers if that has not been done, and closes the window on the GUI
// thread when one of the signals arrives: a QSocketNotifier, owned by the window, reads
// the byte. Returns false, with errno set, when the handlers cannot be installed.
bool closeOnStopSignals(QWidget* window);

#endif
