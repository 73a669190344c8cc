// The Earth's surface: the theme's base map, bump shading from the height map, and a glint on the oceans only.
void MAIN()
{
    vec2 uv = UV0;
    float hR = texture(heightMapTex, uv + vec2(heightTexel.x, 0.0)).r;
    float hL = texture(heightMapTex, uv - vec2(heightTexel.x, 0.0)).r;
    float hU = texture(heightMapTex, uv + vec2(0.0, heightTexel.y)).r;
    float hD = texture(heightMapTex, uv - vec2(0.0, heightTexel.y)).r;
    float dU = hL - hR;
    float dV = hU - hD;

    vec3 n = normalize(VAR_WORLD_NORMAL);
    vec3 up = abs(n.y) > 0.9 ? vec3(1.0, 0.0, 0.0) : vec3(0.0, 1.0, 0.0);
    vec3 t = normalize(cross(up, n));
    vec3 b = normalize(cross(n, t));
    vec3 bumped = normalize(n + heightScale * 2.2 * (dU * t + dV * b));
    NORMAL = normalize(mix(n, bumped, 0.65));

    vec4 albedo = texture(baseColorMap, uv);
    BASE_COLOR = vec4(albedo.rgb, 1.0);

    float land = texture(landMask, uv).r;
    float oceanMask = 1.0 - smoothstep(oceanThreshold, 1.2 * oceanThreshold, land);
    SPECULAR_AMOUNT = specularBoost * oceanMask;
    ROUGHNESS = mix(0.55, 1.0, land);
    METALNESS = 0.0;
    EMISSIVE_COLOR = albedo.rgb * ambientLift;
}
