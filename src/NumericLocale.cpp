/*
 * Resets the number notation alone; the other locale categories stay.
 */
#include "NumericLocale.h"

#include <clocale>

void keepCNumericLocale()
{
    std::setlocale(LC_NUMERIC, "C");
}
