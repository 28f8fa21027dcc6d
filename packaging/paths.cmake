# SPDX-License-Identifier: GPL-3.0-or-later
# Where the installed files go and how they name each other. Included by
# the packaging rules and by the install test, so both agree.

set(ORVELA_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
	"Where the systemd unit is installed, relative to the prefix")
set(ORVELA_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
	"Where the sysusers.d entry is installed, relative to the prefix")
set(ORVELA_SYSCTL_DIR "lib/sysctl.d" CACHE STRING
	"Where the sysctl.d setting is installed, relative to the prefix")

# The unit names the installed files by their full paths. The log lives
# where systemd's LogsDirectory puts it, whatever the prefix.
set(ORVELA_LOG_DIR /var/log/orvela_srv)
set(ORVELA_LOG_FILE ${ORVELA_LOG_DIR}/orvela_srv.log)
set(ORVELA_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/orvela_srv)
set(ORVELA_CONFIG_FILE ${ORVELA_CONFIG_DIR}/orvela_srv.cfg)
set(ORVELA_SBIN ${CMAKE_INSTALL_FULL_SBINDIR}/orvela_srv)
set(ORVELA_CTL ${CMAKE_INSTALL_FULL_BINDIR}/orvela_ctl)
set(ORVELA_MOVELOG ${CMAKE_INSTALL_FULL_LIBEXECDIR}/orvela_srv/orvela_srv-movelog)
set(ORVELA_SAMPLE_CONFIG ${PROJECT_SOURCE_DIR}/orvela_srv.cfg)

# The status page: its watcher, the one directory it may write, and how
# long moved-aside logs are kept (a systemd-tmpfiles age: 60d, 8w, ...;
# counted from the log's last write).
set(ORVELA_TMPFILES_DIR "lib/tmpfiles.d" CACHE STRING
	"Where the tmpfiles.d entry is installed, relative to the prefix")
# In RAM by default (/run is a tmpfs): the page is rewritten within a
# second of every change, which an SD card should not bear.
set(ORVELA_WEB_DIR /run/orvela CACHE PATH
	"The directory the status page is written to; a web server serves it")
set(ORVELA_LOG_KEEP 60d CACHE STRING
	"How long moved-aside logs are kept after their last line (systemd-tmpfiles age)")
set(ORVELA_STATUS ${CMAKE_INSTALL_FULL_BINDIR}/orvela_status)
