#pragma once

// The name of the exact failure class a call throws, for tables of expected failures.

#include "ZoltaExceptions.h"

#include <QString>

#include <functional>
#include <typeinfo>

inline QString failureClassOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::exception& failure) {
#define ZOLTA_CLASS(Name)                                                                          \
    if (typeid(failure) == typeid(Name))                                                           \
        return QStringLiteral(#Name);
        ZOLTA_CLASS(EBadId)
        ZOLTA_CLASS(EAlreadyOpen)
        ZOLTA_CLASS(EOutOfMemory)
        ZOLTA_CLASS(EInOutError)
        ZOLTA_CLASS(EAPDException)
        ZOLTA_CLASS(ECommNotOpen)
#undef ZOLTA_CLASS
        return QStringLiteral("other: ") + QString::fromLatin1(typeid(failure).name());
    }
    return QStringLiteral("nothing");
}
