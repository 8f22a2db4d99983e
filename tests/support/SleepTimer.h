#pragma once

// How long the calling thread has slept since start(): the time it neither ran nor waited for a
// processor. A wait the code makes counts; the delays of a machine busy with other work, which
// keep a thread waiting for a processor, do not. Read from the kernel's scheduler figures for
// the thread; where they cannot be read, all the time counts as slept.

#include <QElapsedTimer>
#include <QFile>
#include <QList>

class SleepTimer {
public:
    void start()
    {
        clock_.start();
        awakeAtStartNs_ = awakeNs();
    }
    qint64 elapsedMs() const
    {
        return (clock_.nsecsElapsed() - (awakeNs() - awakeAtStartNs_)) / 1000000;
    }

private:
    // The thread's time on a processor and waiting for one, in nanoseconds.
    static qint64 awakeNs()
    {
        QFile figures(QStringLiteral("/proc/thread-self/schedstat"));
        if (!figures.open(QIODevice::ReadOnly))
            return 0;
        const QList<QByteArray> fields = figures.readAll().trimmed().split(' ');
        return fields.size() < 2 ? 0 : fields[0].toLongLong() + fields[1].toLongLong();
    }

    QElapsedTimer clock_;
    qint64 awakeAtStartNs_ = 0;
};
