#pragma once

// The lines the updater classes log, caught for the test to read. Installed once per test
// program; what QtTest would print still reaches it.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class UpdaterLog {
public:
    static void install() { previous() = qInstallMessageHandler(&UpdaterLog::handler); }
    static void clear() { lines().clear(); }
    static QString all() { return lines().join(QLatin1Char('\n')); }
    static int count(const QString &text)
    {
        int n = 0;
        for (const QString &line : qAsConst(lines()))
            n += line.contains(text);
        return n;
    }
    static bool has(const QString &text) { return count(text) > 0; }

private:
    static QStringList &lines()
    {
        static QStringList s_lines;
        return s_lines;
    }
    static QtMessageHandler &previous()
    {
        static QtMessageHandler s_previous = nullptr;
        return s_previous;
    }
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (context.category && QByteArray(context.category) == "pellarin.gui.updater")
            lines().append(message);
        if (previous())
            previous()(type, context, message);
    }
};
