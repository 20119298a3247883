#pragma once

#include "abstractcredentials.h"

namespace Brelo {

// Credentials that authenticate nothing: used while a server is probed and for unknown kinds.
class OBRISKSYNC_EXPORT DummyCredentials : public AbstractCredentials {
    Q_OBJECT
public:
    QString _user;
    QString _password;

    QString authType() const override;
    QString user() const override;
    QNetworkAccessManager *createQNAM() const override;
    bool ready() const override;
    void fetchFromKeychain() override;
    void askFromUser() override;
    bool stillValid(QNetworkReply *reply) override;
    void persist() override { }
    void invalidateToken() override { }
    void forgetSensitiveData() override { }
};

}
