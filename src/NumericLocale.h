// The C library's number notation for the whole run.
#ifndef TOVRIN_NUMERICLOCALE_H
#define TOVRIN_NUMERICLOCALE_H

// Sets LC_NUMERIC to "C", so that printf writes "0.100000" under every locale and
// standard output is the same bytes everywhere. QApplication sets the C library's locale
// from the environment, so this comes right after it is created (Qt's advice); texts on
// screen go through QLocale and are unaffected.
void keepCNumericLocale();

#endif
