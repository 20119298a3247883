# Tests that write the proxy password keychain entry: it has one name per keychain session, so
# they must not run at the same time.
set_tests_properties(gui_clientproxy PROPERTIES RESOURCE_LOCK proxy-password-keychain)
set_tests_properties(gui_networksettings PROPERTIES RESOURCE_LOCK proxy-password-keychain)
set_tests_properties(gui_connectionvalidator PROPERTIES RESOURCE_LOCK proxy-password-keychain)
set_tests_properties(gui_proxyauthhandler PROPERTIES RESOURCE_LOCK proxy-password-keychain)
set_tests_properties(gui_settingsdialog PROPERTIES RESOURCE_LOCK proxy-password-keychain)
