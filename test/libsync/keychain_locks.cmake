# Tests that write the proxy password keychain entry: it has one name per keychain session, so
# they must not run at the same time.
set_tests_properties(libsync_configfile PROPERTIES RESOURCE_LOCK proxy-password-keychain)
