# The desktop program: its entry, the application core and the least of a window it needs so far.
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets DBus Concurrent)

# systemd-logind's inhibitor lock over the system bus (Qt DBus).
add_library(quillmere_os_dbus STATIC Os/LogindInhibitor.cpp)
target_include_directories(quillmere_os_dbus PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quillmere_os_dbus PUBLIC Qt6::Core Qt6::DBus)

# Sleep prevention while serving.
add_library(quillmere_sleep_prevention STATIC Utils/SleepPreventionManager.cpp)
set_target_properties(quillmere_sleep_prevention PROPERTIES AUTOMOC ON)
target_include_directories(quillmere_sleep_prevention PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quillmere_sleep_prevention PUBLIC Qt6::Core PRIVATE quillmere_os_dbus quillmere_logging)

# Elevation through pkexec, the quillmere:// desktop entry, the restart hook and start at sign-in.
add_library(quillmere_desktop_integration STATIC
    Platform/WindowsServiceManager_Elevation.cpp
    Platform/AutoStartManager.cpp
)
target_include_directories(quillmere_desktop_integration PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quillmere_desktop_integration PUBLIC Qt6::Core quillmere_os PRIVATE quillmere_logging)

add_library(quillmere_appcore STATIC
    AuthSession.cpp
    InternalCommands.cpp
    MainApp.cpp
    MainApp_HelperHealth.cpp
    MainApp_HelperInitialization.cpp
    MainApp_HelperResults.cpp
    MainApp_ClientTunnel.cpp
    MainApp_Contact.cpp
    MainApp_Modes.cpp
    MainApp_Run.cpp
    MainApp_ServerTunnel.cpp
    MainApp_Shutdown.cpp
    MainApp_SignIn.cpp
    MainApp_Signalling.cpp
    MainAppContactHost.cpp
    MainAppEnvironment.cpp
    MainAppServerPeers.cpp
    SingleInstanceGuard.cpp
    UI/HelperInitializationScreen.cpp
    UI/ServerListPanel.cpp
    UI/UIController.cpp
    WrapperTunnelControl.cpp
    ISession.h
)
set_target_properties(quillmere_appcore PROPERTIES AUTOMOC ON)
target_include_directories(quillmere_appcore PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quillmere_appcore
    PUBLIC Qt6::Widgets Qt6::Network Qt6::Concurrent quillmere_tunnel quillmere_tunnelstore quillmere_foundation
           quillmere_service_management quillmere_desktop_integration quillmere_sleep_prevention quillmere_netstate
           quillmere_logging quillmere_os quillmere_signalling quillmere_client_tunnel quillmere_nattraversal)

add_executable(Quillmere main.cpp)
target_compile_definitions(Quillmere PRIVATE QUILLMERE_GIT_HASH="${QUILLMERE_GIT_HASH}")
target_link_libraries(Quillmere PRIVATE quillmere_appcore)
set_target_properties(Quillmere PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_dependencies(Quillmere QuillmereHelper quillmere-wireguard-go)
