<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN" "http://www.w3.org/TR/html4/loose.dtd">
<html>
<head>
<meta http-equiv="Content-Type" content="text/html; charset=UTF-8">
<link rel="stylesheet" type="text/css" href="image.css" media="screen">
</head>
<body>
<h1 align="center">@_HTML:REDIRECT_MESSAGE_@</h1>
<script type="text/javascript">
document.location = "@_JS:REDIRECT_@";
</script>
</body>
</html>
