// German for the parts of the window that Qt itself draws: the file dialogs,
// their overwrite question, the standard buttons of message boxes and the
// calendar of the date pickers.
#pragma once

class QCoreApplication;

// Makes German (Germany) the default locale, which names the calendar's months
// and days, and installs Qt's own German translations (qtbase_de.qm from Qt's
// translations directory) on the application. Returns whether the translations
// were found; without them Qt's texts stay English and the window works as before.
// Call it once, right after the application object is constructed.
bool InstallGermanTranslations(QCoreApplication& application);
