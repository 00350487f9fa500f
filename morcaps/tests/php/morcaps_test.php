<?php
// Run by php_test.py: php -d extension=morcaps.so morcaps_test.php <scenario>
use morcaps\Resolution;
use morcaps\Capabilities;

const CAPTURE = 'capture.maximum-resolution';
const DISPLAY = 'display.maximum-resolution';
const ENCODER = 'encoder.maximum-resolution';
const CAPTURE_4K = 'Unsupported input resolution: maximum capture resolution is 4096x2160.';

$failures = 0;

function fail(string $what, string $detail): void
{
    global $failures;
    $failures++;
    echo "FAIL $what: $detail\n";
}

function same(string $what, $expected, $actual): void
{
    if ($expected !== $actual)
        fail($what, 'expected ' . var_export($expected, true) . ', got ' . var_export($actual, true));
}

// Runs $fn, which must throw exactly $class with $message; returns the exception.
function throws(string $what, string $class, ?string $message, callable $fn): ?Throwable
{
    try {
        $fn();
    } catch (Throwable $e) {
        same("$what: class", $class, get_class($e));
        if ($message !== null)
            same("$what: message", $message, $e->getMessage());
        return $e;
    }
    fail($what, 'nothing thrown');
    return null;
}

function res(int $w, int $h): Resolution
{
    return new Resolution($w, $h);
}

function scenario_resolution(): void
{
    same('module version', '1.0', phpversion('morcaps'));
    foreach (['morcaps\Resolution', 'morcaps\Capabilities', 'morcaps\capabilities\Exception',
              'morcaps\capabilities\NotFound', 'morcaps\capabilities\InvalidData',
              'morcaps\capabilities\NotSupported'] as $class)
        same("class $class", true, class_exists($class));

    $r = new Resolution();
    same('default width', 0, $r->width);
    same('default height', 0, $r->height);
    same('default text', '0x0', (string)$r);
    same('from text', '1920x1080', (string)new Resolution('1920x1080'));
    same('signed text', '-1x-1', (string)new Resolution('-1x-1'));
    same('from ints', '1920x1080', (string)new Resolution(1920, 1080));
    same('low 32 bits of ints', '1x-1', (string)new Resolution(4294967297, 4294967295));
    same('from a resolution', '640x480', (string)new Resolution(res(640, 480)));
    same('interpolation', 'is 2x3', 'is ' . res(2, 3));

    $invalid = [[1920.0, 1080], [1920, '1080'], ['1920', '1080'], [null, null], ['1920 x 1080'],
                ['1920X1080'], ['1920x1080 '], [' 1920x1080'], ['1920x'], ['1920'], [1920], [null],
                [true], ['99999999999x1']];
    foreach ($invalid as $args)
        throws('construct ' . json_encode($args), 'Exception', 'Invalid Resolution parameters.',
               fn() => new Resolution(...$args));
    throws('three arguments', 'Exception', 'Too many parameters', fn() => new Resolution(1, 2, 3));
    throws('object without text form', 'Error', null, fn() => new Resolution(new stdClass()));

    $r = res(1920, 1080);
    $r->width = '1280';
    same('width from string', 1280, $r->width);
    $r->height = 4294967297;
    same('height low 32 bits', 1, $r->height);
    $r->height = -5;
    same('negative height', -5, $r->height);
    $r->width += 2;
    same('compound assignment', 1282, $r->width);
    same('isset width', true, isset($r->width));
    same('empty zero', true, empty((new Resolution())->height));

    $copy = clone $r;
    same('clone text', '1282x-5', (string)$copy);
    $copy->width = 1;
    same('clone is independent', 1282, $r->width);

    $cmp = [
        [[1920, 1080], [1920, 1080], 0],
        [[1920, 1080], [1280, 1440], 1],
        [[1280, 1440], [1920, 1080], 1],
        [[640, 480], [1920, 1080], -1],
        [[1920, 1079], [1920, 1080], -1],
        [[1921, 1080], [1920, 1080], 1],
    ];
    foreach ($cmp as [$a, $b, $expected])
        same("compare {$a[0]}x{$a[1]} {$b[0]}x{$b[1]}", $expected, res(...$a) <=> res(...$b));
    same('equal objects ==', true, res(4, 3) == res(4, 3));
    same('different objects ==', false, res(4, 3) == res(3, 4));
}

function check_constants(): void
{
    same('capture constant', CAPTURE, Capabilities::CAPTURE_MAXIMUM_RESOLUTION);
    same('display constant', DISPLAY, Capabilities::DISPLAY_MAXIMUM_RESOLUTION);
    same('encoder constant', ENCODER, Capabilities::ENCODER_MAXIMUM_RESOLUTION);
}

function check_unsupported_types(Capabilities $caps): void
{
    foreach ([1920.0, null, [], new stdClass()] as $value) {
        $what = 'value ' . gettype($value);
        throws("check $what", 'Exception', 'Unsupported value type', fn() => $caps->check(CAPTURE, $value));
        throws("tryCheck $what", 'Exception', 'Unsupported value type', fn() => $caps->tryCheck(CAPTURE, $value));
    }
}

function not_found(string $what, callable $fn, string $name): void
{
    $e = throws($what, 'morcaps\capabilities\NotFound', 'Capability not found', $fn);
    if (!$e)
        return;
    same("$what: name", $name, $e->name);
    same("$what: code", 0, $e->getCode());
    same("$what: is a capabilities exception", true, $e instanceof morcaps\capabilities\Exception);
    same("$what: is an Exception", true, $e instanceof Exception);
}

function scenario_notable(): void
{
    check_constants();
    $caps = new Capabilities();
    same('names', [], $caps->names());
    same('tryCheck', false, $caps->tryCheck(CAPTURE, res(1, 1)));
    not_found('get', fn() => $caps->get(CAPTURE), CAPTURE);
    not_found('check', fn() => $caps->check(DISPLAY, '1x1'), DISPLAY);
    check_unsupported_types($caps);
    throws('clone', 'Error', 'Trying to clone an uncloneable object of class morcaps\Capabilities',
           fn() => clone $caps);
}

function scenario_generic(): void
{
    check_constants();
    $caps = new Capabilities();
    same('names', [CAPTURE, DISPLAY, ENCODER], $caps->names());
    foreach ([CAPTURE, DISPLAY, ENCODER] as $name) {
        $max = $caps->get($name);
        same("get $name class", 'morcaps\Resolution', get_class($max));
        same("get $name", '4096x2160', (string)$max);
    }
    not_found('get unknown', fn() => $caps->get('capture.maximum-resolution '), 'capture.maximum-resolution ');
    not_found('check unknown name first', fn() => $caps->check('no.such', 1920), 'no.such');

    same('check at maximum', null, $caps->check(CAPTURE, res(4096, 2160)));
    same('check text', null, $caps->check(CAPTURE, '3840x2160'));
    same('check zero', null, $caps->check(DISPLAY, '0x0'));
    same('check negative', null, $caps->check(ENCODER, res(-1, -1)));

    foreach ([[4096, 2161], [4097, 2160]] as [$w, $h]) {
        $e = throws("check {$w}x{$h}", 'morcaps\capabilities\NotSupported', CAPTURE_4K,
                    fn() => $caps->check(CAPTURE, res($w, $h)));
        if (!$e)
            continue;
        same('NotSupported name', CAPTURE, $e->name);
        same('NotSupported code', 0, $e->getCode());
        same('allowedValue class', 'morcaps\Resolution', get_class($e->allowedValue));
        same('allowedValue', '4096x2160', (string)$e->allowedValue);
        same('NotSupported is a capabilities exception', true, $e instanceof morcaps\capabilities\Exception);
        throws('name is read-only', 'Error', null, function () use ($e) { $e->name = 'x'; });
        throws('allowedValue is read-only', 'Error', null, function () use ($e) { $e->allowedValue = 1; });
    }
    $e = throws('display too wide', 'morcaps\capabilities\NotSupported', 'Maximum display resolution is 4096x2160.',
                fn() => $caps->check(DISPLAY, '8192x100'));
    throws('encoder too tall', 'morcaps\capabilities\NotSupported', 'Maximum encoding resolution is 4096x2160.',
           fn() => $caps->check(ENCODER, res(1, 4320)));

    foreach ([1920, true, false, '3840 x 2160', '3840x2160 ', '3840X2160', ''] as $value) {
        $what = 'invalid ' . var_export($value, true);
        $e = throws($what, 'morcaps\capabilities\InvalidData', 'Invalid data', fn() => $caps->check(ENCODER, $value));
        if ($e)
            same("$what: name", ENCODER, $e->name);
        same("tryCheck $what", false, $caps->tryCheck(ENCODER, $value));
    }
    check_unsupported_types($caps);

    same('tryCheck passes', true, $caps->tryCheck(CAPTURE, res(4096, 2160)));
    same('tryCheck text passes', true, $caps->tryCheck(CAPTURE, '1920x1080'));
    same('tryCheck too large', false, $caps->tryCheck(CAPTURE, res(4096, 2161)));
    same('tryCheck unknown name', false, $caps->tryCheck('no.such', res(1, 1)));
}

function scenario_tavel2(): void
{
    $caps = new Capabilities();
    same('names', [CAPTURE, DISPLAY, ENCODER], $caps->names());
    same('display', '4096x2160', (string)$caps->get(DISPLAY));
    throws('capture', 'morcaps\capabilities\NotSupported', CAPTURE_4K, fn() => $caps->check(CAPTURE, '4097x1'));
}

function scenario_mini(): void
{
    $caps = new Capabilities();
    same('names', [CAPTURE, ENCODER, DISPLAY], $caps->names());
    same('encoder', '2560x2048', (string)$caps->get(ENCODER));
    same('encoder passes', null, $caps->check(ENCODER, '2560x2048'));
    $e = throws('capture', 'morcaps\capabilities\NotSupported',
                'Unsupported input resolution: maximum capture resolution is 1920x1200.',
                fn() => $caps->check(CAPTURE, '2560x2048'));
    if ($e)
        same('allowedValue', '1920x1200', (string)$e->allowedValue);
    throws('display', 'morcaps\capabilities\NotSupported', 'Maximum display resolution is 1920x1200.',
           fn() => $caps->check(DISPLAY, res(1920, 1201)));
}

function scenario_badversions(): void
{
    $e = throws('new Capabilities', 'Exception', null, fn() => new Capabilities());
    if ($e && strpos($e->getMessage(), '/etc/VERSIONS') === false)
        fail('message names the file', $e->getMessage());
    same('resolution still works', '1x2', (string)res(1, 2));
}

$scenario = 'scenario_' . ($argv[1] ?? '');
if (!function_exists($scenario)) {
    echo "unknown scenario\n";
    exit(2);
}
$scenario();
echo $failures ? "$failures FAILED\n" : "ALL OK\n";
exit($failures ? 1 : 0);
