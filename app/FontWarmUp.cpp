#include "FontWarmUp.h"

#include <QFontDatabase>
#include <QStringList>

FontWarmUp::FontWarmUp() : worker_([] { QFontDatabase::families(); }) {}

FontWarmUp::~FontWarmUp()
{
    worker_.join();
}
