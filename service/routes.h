#pragma once

namespace httplib {
class Server;
}

namespace larkspan::service {

class Accounts;

// /api/auth/*, /api/account, /api/sync, /releases/*.
void add_api_routes(httplib::Server& server, Accounts& accounts);
// /website, /signin, /dashboard, /device, /reset-password, /verify-email and their /zh/ forms.
void add_page_routes(httplib::Server& server, Accounts& accounts);

}
