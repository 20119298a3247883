#include "clientsideencryption.h"

namespace Brelo {

ClientSideEncryption::ClientSideEncryption() = default;

ClientSideEncryption::~ClientSideEncryption() = default;

void ClientSideEncryption::setAccount(AccountPtr account)
{
    _account = account;
}

AccountPtr ClientSideEncryption::account() const
{
    return _account.toStrongRef();
}

}
