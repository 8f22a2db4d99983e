#pragma once

// The name of the exact failure class a call throws, for tables of expected failures.

#include "ZoltaExceptions.h"

#include <QString>

#include <functional>
#include <typeinfo>

// What a call threw: the exact class's name ("nothing" when it returned), the message and the
// error code the failure carries (0 for none).
struct Failure {
    QString name = QStringLiteral("nothing");
    QString message;
    int code = 0;
    // "code: message", the detail the failure tables check where it matters.
    QString detail() const { return QString::number(code) + QStringLiteral(": ") + message; }
    // "Class: message".
    QString text() const { return name + QStringLiteral(": ") + message; }
};

inline Failure failureOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::exception& failure) {
        Failure found{QStringLiteral("other: ") + QString::fromLatin1(typeid(failure).name()),
                      QString::fromUtf8(failure.what())};
        if (const auto* own = dynamic_cast<const EAPDException*>(&failure))
            found.code = own->errorCode();
        if (const auto* system = dynamic_cast<const EInOutError*>(&failure))
            found.code = system->errorCode();
#define ZOLTA_CLASS(Name)                                                                          \
    if (typeid(failure) == typeid(Name))                                                           \
        found.name = QStringLiteral(#Name);
        ZOLTA_CLASS(EBadId)
        ZOLTA_CLASS(EAlreadyOpen)
        ZOLTA_CLASS(EOutOfMemory)
        ZOLTA_CLASS(EInOutError)
        ZOLTA_CLASS(EAPDException)
        ZOLTA_CLASS(ECommNotOpen)
        ZOLTA_CLASS(EOutputBufferTooSmall)
        ZOLTA_CLASS(EBufferIsEmpty)
#undef ZOLTA_CLASS
        return found;
    }
    return {};
}

inline QString failureClassOf(const std::function<void()>& call)
{
    return failureOf(call).name;
}
