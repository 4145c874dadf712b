// The marks of the test server classes, recorded once for the whole test binary.
#include "session/host/host_fixture.hpp"

CORVANE_CLASS(corvane::test::AccountsApp);
CORVANE_METHOD(corvane::test::AccountsApp, secret).login_required();
CORVANE_CLASS(corvane::test::PlainApp);
CORVANE_CLASS(corvane::test::CustomApp);
