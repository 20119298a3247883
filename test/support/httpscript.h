#pragma once

// The rule table both scripted test servers answer from: the in-process FakeServer and the
// loopback LocalHttpServer. Rules are tried in the order they were added; a rule with a use
// count stops matching when it is used up; a request no rule matches gets 404. Every request
// is recorded before it is answered.

#include "httprequest.h"
#include "httpresponse.h"

#include <QList>

#include <functional>

class HttpScript {
public:
    using Matcher = std::function<bool(const HttpRequest &)>;
    using Responder = std::function<HttpResponse(const HttpRequest &)>;

    virtual ~HttpScript();

    // verb empty: any verb. path: compared with the URL's decoded path exactly.
    void on(const QByteArray &verb, const QString &path, const HttpResponse &response, int times = -1);
    void on(const Matcher &matcher, const Responder &responder, int times = -1);
    void clearRules() { _rules.clear(); }
    // A matcher for rules that answer every request.
    static bool anyRequest(const HttpRequest &) { return true; }

    QList<HttpRequest> requests() const { return _requests; }
    HttpRequest lastRequest() const { return _requests.isEmpty() ? HttpRequest() : _requests.last(); }
    void clearRequests() { _requests.clear(); }

    // Records the request, tells requestArrived(), then answers from the rules.
    HttpResponse respond(const HttpRequest &request);

protected:
    virtual void requestArrived(const HttpRequest &) { }

private:
    struct Rule {
        Matcher matcher;
        Responder responder;
        int remaining;
    };
    QList<Rule> _rules;
    QList<HttpRequest> _requests;
};
