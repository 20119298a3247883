#include "httpscript.h"

#include <QtGlobal>

HttpScript::~HttpScript() = default;

void HttpScript::on(const QByteArray &verb, const QString &path, const HttpResponse &response, int times)
{
    on([verb, path](const HttpRequest &r) { return (verb.isEmpty() || r.verb == verb) && r.path() == path; },
        [response](const HttpRequest &) { return response; }, times);
}

void HttpScript::on(const Matcher &matcher, const Responder &responder, int times)
{
    _rules.append({ matcher, responder, times });
}

HttpResponse HttpScript::respond(const HttpRequest &request)
{
    _requests.append(request);
    requestArrived(request);
    for (Rule &rule : _rules) {
        if (rule.remaining == 0 || !rule.matcher(request))
            continue;
        if (rule.remaining > 0)
            --rule.remaining;
        return rule.responder(request);
    }
    qWarning("scripted server: no rule for %s %s", request.verb.constData(), request.url.toEncoded().constData());
    return HttpResponse::withStatus(404);
}
