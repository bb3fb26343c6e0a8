# Every third-party library the framework and the host link against, found once.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED
    COMPONENTS filesystem locale iostreams regex date_time system thread)
find_package(OpenSSL 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(utf8cpp CONFIG QUIET)
find_package(date CONFIG REQUIRED)
find_package(ODBC REQUIRED)
pkg_check_modules(FRIBIDI REQUIRED IMPORTED_TARGET fribidi)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(NETSNMP IMPORTED_TARGET netsnmp)

find_program(VORN_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(VORN_OPENSSL_EXE NAMES openssl REQUIRED)
