# The desktop program: its entry, the application core and the least of a window it needs so far.
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets DBus Concurrent)

# systemd-logind's inhibitor lock over the system bus and the desktop's notification service (Qt DBus).
add_library(quillmere_os_dbus STATIC Os/LogindInhibitor.cpp Os/DesktopNotifications.cpp)
set_target_properties(quillmere_os_dbus PROPERTIES AUTOMOC ON)
target_include_directories(quillmere_os_dbus PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quillmere_os_dbus PUBLIC Qt6::Core Qt6::DBus)

# Update announcements as desktop notifications.
add_library(quillmere_platform_notifications STATIC Platform/PlatformNotificationManager.cpp)
set_target_properties(quillmere_platform_notifications PROPERTIES AUTOMOC ON)
target_include_directories(quillmere_platform_notifications PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quillmere_platform_notifications PUBLIC Qt6::Core Qt6::DBus PRIVATE quillmere_os_dbus
                      quillmere_logging)

# Sleep prevention while serving.
add_library(quillmere_sleep_prevention STATIC Utils/SleepPreventionManager.cpp)
set_target_properties(quillmere_sleep_prevention PROPERTIES AUTOMOC ON)
target_include_directories(quillmere_sleep_prevention PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quillmere_sleep_prevention PUBLIC Qt6::Core PRIVATE quillmere_os_dbus quillmere_logging)

# Elevation through pkexec, the quillmere:// desktop entry, the restart hook, start at sign-in and the browser.
add_library(quillmere_desktop_integration STATIC
    Platform/WindowsServiceManager_Elevation.cpp
    Platform/ElevationRefusal.cpp
    Platform/AutoStartManager.cpp
    Platform/WebBrowserLauncher.cpp
    Platform/UserDesktopEntries.cpp
    Platform/HomeFileRemoval.cpp
)
target_include_directories(quillmere_desktop_integration PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quillmere_desktop_integration PUBLIC Qt6::Core quillmere_os PRIVATE Qt6::Gui quillmere_logging)
set_target_properties(quillmere_desktop_integration PROPERTIES AUTOMOC ON)

# Whether the kernel NAT can be used here, the "--winnat-check" command and the elevated install and repair.
add_library(quillmere_winnat STATIC
    Platform/WinNat_Checks.cpp
    Platform/WinNat_Install.cpp
    Platform/WinNat_Results.cpp
    Platform/WinNat_System.cpp
)
target_include_directories(quillmere_winnat PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quillmere_winnat PUBLIC Qt6::Core quillmere_os PRIVATE quillmere_desktop_integration quillmere_logging)

add_library(quillmere_appcore STATIC
    AuthSession.cpp
    InternalCommands.cpp
    MainApp.cpp
    MainApp_Account.cpp
    MainApp_HelperHealth.cpp
    MainApp_HelperInitialization.cpp
    MainApp_HelperResults.cpp
    MainApp_ClientTunnel.cpp
    MainApp_Contact.cpp
    MainApp_DeviceIdentity.cpp
    MainApp_Modes.cpp
    MainApp_NatReadiness.cpp
    MainApp_NatType.cpp
    MainApp_Run.cpp
    MainApp_ServerRouting.cpp
    MainApp_ServiceRoute.cpp
    MainApp_ServerListenPort.cpp
    MainApp_ServerTunnel.cpp
    MainApp_Shutdown.cpp
    MainApp_SignIn.cpp
    MainApp_Signalling.cpp
    MainAppContactHost.cpp
    MainAppEnvironment.cpp
    MainAppRuntimeStatsSource.cpp
    MainAppServerPeers.cpp
    ServerEndpointKeeper.cpp
    SingleInstanceGuard.cpp
    UI/GlobalEventFilter.cpp
    UI/HelperInitializationScreen.cpp
    UI/HelperInstallNotice.cpp
    UI/MainAppDeviceListHost.cpp
    UI/MainAppServerTunnelView.cpp
    UI/MainAppTrayHost.cpp
    UI/NatReadinessDialogs.cpp
    UI/ProgramWindow.cpp
    UI/UIController.cpp
    UI/UIController_ClientConnection.cpp
    UI/UIController_ConnectionMonitoring.cpp
    UI/UIController_FailureReport.cpp
    UI/UIController_HealthFailure.cpp
    UI/UIController_ServerMode.cpp
    UI/UIController_SignIn.cpp
    UI/UIController_Settings.cpp
    UI/UIController_Support.cpp
    UI/MainAppSettingsSource.cpp
    UI/UIController_Wiring.cpp
    UI/UIController_Analytics.cpp
    UI/UIController_UpdateNotifications.cpp
    WrapperTunnelControl.cpp
    ISession.h
)
set_target_properties(quillmere_appcore PROPERTIES AUTOMOC ON)
target_include_directories(quillmere_appcore PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quillmere_appcore
    PUBLIC Qt6::Widgets Qt6::Network Qt6::Concurrent quillmere_tunnel quillmere_tunnelstore quillmere_foundation
           quillmere_service_management quillmere_helper_install quillmere_desktop_integration quillmere_winnat quillmere_sleep_prevention quillmere_netstate
           quillmere_logging quillmere_os quillmere_signalling quillmere_client_tunnel quillmere_nattypecheck quillmere_portmapping
           quillmere_netmonitor quillmere_nattraversal quillmere_deployment_settings quillmere_ui_theme quillmere_ui_tray
           quillmere_ui_overlays quillmere_ui_onboarding quillmere_updateverifier quillmere_ui_updatedialog
           quillmere_ui_supportdialogs
           quillmere_ui_updatepolicy quillmere_ui_widgets quillmere_ui_devicelist quillmere_platform_notifications)

add_executable(Quillmere main.cpp)
target_compile_definitions(Quillmere PRIVATE QUILLMERE_GIT_HASH="${QUILLMERE_GIT_HASH}")
target_link_libraries(Quillmere PRIVATE quillmere_appcore quillmere_product_version_note quillmere_role_note_Quillmere
                      quillmere_analytics quillmere_eventloop_probe quillmere_updatetrial)
# Exported symbols (-rdynamic) let a crash's backtrace name the program's own frames.
set_target_properties(Quillmere PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin ENABLE_EXPORTS ON)
add_dependencies(Quillmere QuillmereHelper QuillmereHelperInstaller quillmere-wireguard-go)

# Runtime configuration queries: the support-log export, generated client configurations and their QR code,
# and the count of running-configuration fetches.
find_package(Qt6 6.4 REQUIRED COMPONENTS Gui)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
add_library(quillmere_runtimequeries STATIC
    RuntimeConfigExport.cpp
    ClientConfigQrCode.cpp
    GeneratedClientConfig.cpp
    RuntimeConfigRequestStats.cpp
)
target_include_directories(quillmere_runtimequeries PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quillmere_runtimequeries PUBLIC Qt6::Core Qt6::Gui quillmere_configtypes PRIVATE PkgConfig::QRENCODE)
target_sources(quillmere_appcore PRIVATE MainApp_RuntimeQueries.cpp)
target_link_libraries(quillmere_appcore PUBLIC quillmere_runtimequeries)
# The device settings and the website rules.
target_link_libraries(quillmere_appcore PUBLIC quillmere_ui_settings)

# The client's connection ladder inside the application core.
target_sources(quillmere_appcore PRIVATE
    MainApp_ConnectionLadder.cpp
    MainApp_HealthChecks.cpp
    MainAppConnectionHost.cpp
    MainAppNatTraversalHost.cpp
    MainAppRendezvousHost.cpp
)
target_link_libraries(quillmere_appcore PUBLIC quillmere_connection quillmere_analytics_session)
# The client's connection card and page, their figures and the automatic failure report.
target_link_libraries(quillmere_appcore PUBLIC quillmere_ui_serverdetails quillmere_connection_figures
                      quillmere_logreport_uploader)
# The server's screens in server mode.
target_link_libraries(quillmere_appcore PUBLIC quillmere_ui_serveroverview)
