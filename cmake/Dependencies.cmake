# Libraries installed from Debian's packages (setup/debian-packages.txt).

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS system)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

# Asio and Beast are compiled once in base/ instead of in every translation unit.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
                        BOOST_ASIO_NO_DEPRECATED BOOST_ALLOW_DEPRECATED_HEADERS BOOST_JSON_NO_LIB)

# Unicode character properties and case mapping for the SQL scanners.
find_package(ICU 72 REQUIRED COMPONENTS uc)

# PostgreSQL and MySQL/MariaDB client libraries of the SQL engines.
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)

# Google Benchmark for bench/.
find_package(benchmark REQUIRED)

# The desktop shell: window, web view, tray, notifications, and brotli for the embedded page.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
# Xlib, for the window start benchmark to read the test display's screen back.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)

# MongoDB driver with libbson (no compile definitions, so the shared precompiled header holds).
pkg_check_modules(MONGOC REQUIRED IMPORTED_TARGET libmongoc-1.0)

# SSH tunnels: libssh for sessions and key decoding, Argon2 for PuTTY version 3 key files.
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)

# HTTP client of the Elasticsearch and OpenSearch engine.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)

# The updater unpacks its signed tar archives with libarchive.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
