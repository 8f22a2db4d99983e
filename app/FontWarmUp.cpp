// The font warm-up: one thread that asks Qt for the font families, joined when the object goes.

#include "FontWarmUp.h"

#include <QFontDatabase>
#include <QStringList>

FontWarmUp::FontWarmUp() : worker_([] { QFontDatabase::families(); }) {}

FontWarmUp::~FontWarmUp()
{
    worker_.join();
}
