/*
 * Gives the window's tests a way to its dock enumerator: points both of its addresses at one
 * place, reads its lists and starts a new pass.
 */
#include "WindowRig.h"

#include "discovery/TDockEnumerator.h"

void KeepDiscoveryOn(TKV5FlashUtilForm& Form, const QString& Address)
{
    Form.DockEnumerator1->SetLocalAddress(Address);
    Form.DockEnumerator1->SetEnquiryAddress(Address);
}

QStringList DiscoveredDocks(TKV5FlashUtilForm& Form)
{
    return Form.DockEnumerator1->DockList();
}

QStringList DiscoveredAddresses(TKV5FlashUtilForm& Form)
{
    return Form.DockEnumerator1->AddressList();
}

void RestartDiscovery(TKV5FlashUtilForm& Form)
{
    Form.DockEnumerator1->StartEnumeration();
}
