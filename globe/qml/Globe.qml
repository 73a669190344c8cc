import QtQuick
import QtQuick3D
import Quillmere.Globe 1.0

// The globe: everything shown comes from the context property globeModel (a GlobeSceneModel).
Rectangle {
    id: root

    readonly property bool darkMode: globeModel.darkMode
    readonly property real sceneScale: 100
    property real horizontalFill: globeModel.horizontalFill
    Behavior on horizontalFill {
        enabled: globeModel.orientationAnimated
        NumberAnimation { duration: 900; easing.type: Easing.InOutCubic }
    }
    readonly property real unitsPerPixel: 2 * (cameraDistance(width, height)
                                               - Math.sqrt(1 - globeModel.cameraLift * globeModel.cameraLift))
                                          * Math.tan(globeModel.fieldOfView * Math.PI / 360) / Math.max(1, height)

    function tanHalfFovH(w, h) {
        return Math.max(0.0001, w / h) * Math.tan(globeModel.fieldOfView * Math.PI / 360)
    }
    // The distance, in globe radii, at which the silhouette spans horizontalFill of the view's width.
    function cameraDistance(w, h) {
        if (w <= 0 || h <= 0)
            return 2
        const theta = Math.atan(horizontalFill * tanHalfFovH(w, h))
        const s = Math.min(0.9999, Math.max(0.05, Math.sin(theta)))
        return 1 / s
    }

    gradient: Gradient {
        orientation: Gradient.Horizontal
        GradientStop { position: 0; color: root.darkMode ? Qt.rgba(0.08, 0.12, 0.18, 1) : "#A8E4F0" }
        GradientStop { position: 1; color: root.darkMode ? Qt.rgba(0.03, 0.05, 0.08, 1) : "#234755" }
    }

    View3D {
        id: view
        anchors.fill: parent
        camera: camera
        renderMode: View3D.Offscreen
        environment: SceneEnvironment {
            clearColor: "transparent"
            backgroundMode: SceneEnvironment.Transparent
            antialiasingMode: SceneEnvironment.MSAA
            antialiasingQuality: SceneEnvironment.High
        }

        // Textures are objects of their own, referenced by id: Qt 6.4 aborts tearing down a scene whose
        // Texture is declared inside its TextureInput. Their maps are decoded off the window's thread; the
        // Earth shows once all three are there.
        GlobeMapTexture {
            id: baseMap
            map: root.darkMode ? GlobeMapTexture.DarkBase : GlobeMapTexture.LightBase
        }
        GlobeMapTexture {
            id: heightMap
            map: GlobeMapTexture.Height
        }
        GlobeMapTexture {
            id: landMap
            map: GlobeMapTexture.LandMask
        }
        Texture {
            id: baseTexture
            textureData: baseMap
            generateMipmaps: true
            mipFilter: Texture.Linear
        }
        Texture {
            id: heightTexture
            textureData: heightMap
            tilingModeHorizontal: Texture.Repeat
        }
        Texture {
            id: landTexture
            textureData: landMap
            tilingModeHorizontal: Texture.Repeat
        }

        PerspectiveCamera {
            id: camera
            fieldOfView: globeModel.fieldOfView
            position: Qt.vector3d(0, globeModel.cameraLift * root.sceneScale,
                                  root.cameraDistance(root.width, root.height) * root.sceneScale)
            clipNear: 1
            clipFar: 2000
        }

        DirectionalLight {
            eulerRotation: Qt.vector3d(-36.7, -70.9, 0)
            color: "white"
            brightness: root.darkMode ? 0.8 : 0.95
        }
        DirectionalLight {
            eulerRotation: Qt.vector3d(10, 150, 0)
            brightness: 0.2
            color: root.darkMode ? Qt.rgba(0.55, 0.68, 0.85, 1) : Qt.rgba(0.85, 0.90, 1.00, 1)
        }

        Node {
            id: globeTilt
            scale: Qt.vector3d(root.sceneScale, root.sceneScale, root.sceneScale)
            eulerRotation.x: globeModel.pitch
            Behavior on eulerRotation.x {
                enabled: globeModel.orientationAnimated
                NumberAnimation { duration: 900; easing.type: Easing.InOutCubic }
            }

            Node {
                id: globeRoot
                objectName: "globeRoot"
                eulerRotation.y: globeModel.yaw
                Behavior on eulerRotation.y {
                    enabled: globeModel.orientationAnimated
                    NumberAnimation { duration: 900; easing.type: Easing.InOutCubic }
                }

                Model {
                    objectName: "earth"
                    visible: baseMap.ready && heightMap.ready && landMap.ready
                    geometry: GlobeSphereGeometry {}
                    materials: CustomMaterial {
                        objectName: "earthSurface"
                        shadingMode: CustomMaterial.Shaded
                        fragmentShader: "qrc:/globe/shaders/globe.frag"
                        property TextureInput baseColorMap: TextureInput { texture: baseTexture }
                        property TextureInput heightMapTex: TextureInput { texture: heightTexture }
                        property TextureInput landMask: TextureInput { texture: landTexture }
                        property vector2d heightTexel: Qt.vector2d(1 / 4096, 1 / 2048)
                        property real heightScale: 2.8
                        property real oceanThreshold: 0.04
                        property real specularBoost: root.darkMode ? 0.03 : 0.32
                        property real ambientLift: root.darkMode ? 0.06 : 0.12
                    }
                }

                Repeater3D {
                    model: globeModel.markers
                    delegate: Node {
                        id: marker
                        required property var modelData
                        eulerRotation.y: modelData.longitude

                        Node {
                            eulerRotation.x: 90 - marker.modelData.latitude

                            Node {
                                y: 1.001
                                opacity: marker.modelData.opacity

                                PrincipledMaterial {
                                    id: markerMaterial
                                    baseColor: marker.modelData.color
                                    roughness: 0.9
                                    metalness: 0
                                    emissiveFactor: Qt.vector3d(0.4 * marker.modelData.color.r,
                                                                0.4 * marker.modelData.color.g,
                                                                0.4 * marker.modelData.color.b)
                                }
                                PrincipledMaterial {
                                    id: roofMaterial
                                    baseColor: Qt.darker(marker.modelData.color, 1.35)
                                    roughness: 0.9
                                    metalness: 0
                                    emissiveFactor: Qt.vector3d(0.2 * marker.modelData.color.r,
                                                                0.2 * marker.modelData.color.g,
                                                                0.2 * marker.modelData.color.b)
                                }

                                // The house is about 0.024 tall in its own units.
                                Node {
                                    visible: marker.modelData.isHouse
                                    eulerRotation.y: 45
                                    readonly property real unit: marker.modelData.pixels * root.unitsPerPixel / 0.024
                                    scale: Qt.vector3d(unit, unit, unit)
                                    Model {
                                        source: "#Cube"
                                        y: 0.006
                                        scale: Qt.vector3d(0.00022, 0.00012, 0.00019)
                                        materials: markerMaterial
                                    }
                                    Model {
                                        y: 0.012
                                        geometry: GlobeMarkerGeometry { shape: GlobeMarkerGeometry.Roof }
                                        materials: roofMaterial
                                    }
                                    Model {
                                        source: "#Cylinder"
                                        position: Qt.vector3d(0.005, 0.0185, -0.004)
                                        scale: Qt.vector3d(0.00007, 0.00007, 0.00007)
                                        materials: markerMaterial
                                    }
                                }

                                // The pin stands upright on screen, facing the viewer, however the globe is turned.
                                Node {
                                    visible: !marker.modelData.isHouse
                                    eulerRotation.x: marker.modelData.latitude - 90
                                    Node {
                                        eulerRotation.y: -(marker.modelData.longitude + globeRoot.eulerRotation.y)
                                        Node {
                                            eulerRotation.x: -globeTilt.eulerRotation.x
                                            Model {
                                                readonly property real unit: marker.modelData.pixels * root.unitsPerPixel / 1.55
                                                scale: Qt.vector3d(unit, unit, unit)
                                                geometry: GlobeMarkerGeometry { shape: GlobeMarkerGeometry.Pin }
                                                materials: markerMaterial
                                            }
                                        }
                                    }
                                }
                            }
                        }
                    }
                }

                Repeater3D {
                    model: globeModel.arcs
                    delegate: Model {
                        id: arc
                        required property var modelData
                        readonly property var look: globeModel.arcLooks[modelData.key]
                        readonly property real flow: look ? look.flow : 0
                        property real phase: 0
                        visible: look !== undefined
                        castsShadows: false

                        geometry: ArcRibbonGeometry {
                            id: arcGeometry
                            startLatitude: arc.modelData.startLatitude
                            startLongitude: arc.modelData.startLongitude
                            endLatitude: arc.modelData.endLatitude
                            endLongitude: arc.modelData.endLongitude
                            liftScale: arc.modelData.liftScale
                            settlesAtEnd: arc.modelData.settlesAtEnd
                            halfWidth: arc.modelData.halfWidthPixels * root.unitsPerPixel
                            lateralOffset: arc.modelData.lateralPixels * root.unitsPerPixel
                        }

                        materials: CustomMaterial {
                            objectName: "routeRibbon"
                            shadingMode: CustomMaterial.Shaded
                            fragmentShader: "qrc:/globe/shaders/arc.frag"
                            cullMode: Material.NoCulling
                            // Dark: a screen blend brightens without burning out over the lit side.
                            sourceBlend: root.darkMode ? CustomMaterial.OneMinusDstColor : CustomMaterial.SrcAlpha
                            destinationBlend: root.darkMode ? CustomMaterial.One : CustomMaterial.OneMinusSrcAlpha
                            property real screened: root.darkMode ? 1.0 : 0.0
                            property vector3d colorA: arc.look ? arc.look.colorA : Qt.vector3d(0, 0, 0)
                            property vector3d colorB: arc.look ? arc.look.colorB : Qt.vector3d(0, 0, 0)
                            property real baseAlpha: arc.look ? arc.look.alpha : 0
                            property real flowStrength: arc.flow
                            property real phase: arc.phase
                        }

                        NumberAnimation {
                            id: reveal
                            target: arcGeometry
                            property: "progress"
                            from: 0.02
                            to: 1.0
                            duration: 1400
                            easing.type: Easing.InOutQuad
                        }
                        Component.onCompleted: {
                            if (modelData.reveal && globeModel.revealsRoutes)
                                reveal.start()
                        }

                        // Only flowing ribbons keep the scene rendering, and only while the globe is shown.
                        Timer {
                            property double last: 0
                            interval: 33
                            repeat: true
                            running: arc.flow > 0 && globeModel.shown
                            onRunningChanged: last = 0
                            onTriggered: {
                                const now = Date.now()
                                // A gap means the globe was away, not that the bands moved.
                                const elapsed = last === 0 ? 0 : Math.min(0.1, (now - last) / 1000)
                                last = now
                                arc.phase = (arc.phase + elapsed * arc.look.speed * arc.modelData.flowDirection) % 1024
                            }
                        }
                    }
                }
            }
        }
    }
}
