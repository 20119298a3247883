#pragma once

#include <QString>

class QWidget;

namespace Brelo {

class AbstractWebView;

/**
 * Makes the embedded login browser. Its code and the web engine it needs (about 30 MiB once
 * loaded) sit in the module obriskwebview beside this library; the module is loaded the first
 * time a login page is shown and stays loaded.
 */
class WebViewLoader {
public:
    // What the module exports (extern "C", so that the name is plain).
    using CreateFunction = AbstractWebView *(*)(QWidget *parent);
    static constexpr const char *CreateSymbol = "obriskCreateWebView";

    // The new view, or null with *errorText set to a message for the user (the cause is logged).
    static AbstractWebView *create(QWidget *parent, QString *errorText);

    // The module's file: beside the library this loader is in, unless a test set another one.
    static QString moduleFileName();
    // For tests: load this file instead; empty restores the default.
    static void setModuleFileName(const QString &fileName);
};

} // namespace Brelo
